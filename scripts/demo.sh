#!/usr/bin/env bash
# Runs every demo step under scripts/demo/ in name order against a build tree.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$top/build}" && pwd)"
for step in "$top"/scripts/demo/*.sh; do
  [ -e "$step" ] || continue
  echo
  echo "=== $(basename "$step" .sh) ==="
  bash "$step" "$build"
done
