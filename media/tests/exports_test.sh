#!/usr/bin/env bash
# The library exports exactly the five functions of its C interface: the
# Linux shared object and the Windows DLL alike.
set -euo pipefail
expected="tm_clear tm_song tm_start tm_status tm_stop"
case "$1" in
  *.dll)
    # The names listed in the DLL's export table.
    names="$(x86_64-w64-mingw32-objdump -p "$1" |
      sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\] //p')"
    ;;
  *)
    names="$(nm -D --defined-only "$1" | awk '{print $3}')"
    ;;
esac
actual="$(echo "$names" | sort | tr '\n' ' ' | sed 's/ $//')"
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  exit 1
fi
