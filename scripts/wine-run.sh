#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix with a virtual display.
# Used as the cross build's test emulator: scripts/wine-run.sh PROGRAM.exe ARGS...
# With TAVORIN_WINE_HEADLESS=1 it runs without a display (for programs that
# need none, such as the sync library's, so that signals reach Wine itself).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$top/build-windows/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$WINEPREFIX"
wine=/usr/lib/wine/wine64
if [ -n "${DISPLAY:-}" ] || [ "${TAVORIN_WINE_HEADLESS:-0}" = 1 ]; then
  exec "$wine" "$@"
fi
exec xvfb-run -a "$wine" "$@"
