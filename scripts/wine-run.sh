#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix with a virtual display.
# Used as the cross build's test emulator: scripts/wine-run.sh PROGRAM.exe ARGS...
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$top/build-windows/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$WINEPREFIX"
wine=/usr/lib/wine/wine64
if [ -n "${DISPLAY:-}" ]; then
  exec "$wine" "$@"
fi
exec xvfb-run -a "$wine" "$@"
