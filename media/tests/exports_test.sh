#!/usr/bin/env bash
# The library exports exactly the five functions of its C interface.
set -euo pipefail
expected="tm_clear tm_song tm_start tm_status tm_stop"
actual="$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ' | sed 's/ $//')"
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  exit 1
fi
