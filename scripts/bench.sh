#!/usr/bin/env bash
# Runs every benchmark script (<area>/bench/*.sh) against a build tree. Each
# prints its own figures beside its peer's and the ratio last.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$top/build}" && pwd)"
status=0
for script in "$top"/*/bench/*.sh "$top"/sync/*/bench/*.sh; do
  [ -e "$script" ] || continue
  echo
  echo "=== ${script#$top/} ==="
  bash "$script" "$build" || status=1
done
exit $status
