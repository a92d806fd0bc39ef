#!/bin/sh
# Checks the relay's systemd unit with systemd-analyze: verify (a unit systemd
# would reject, or warn about, fails) and security (its exposure must stay at
# 2.0 or below, "OK"). Skipped (77) where systemd-analyze is not installed.
unit="$1"
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed here: the unit is not checked"
  exit 77
fi
out=$(systemd-analyze verify --man=no "$unit" 2>&1)
rc=$?
# Warnings about other units on this machine are not the unit's fault.
mine=$(printf '%s\n' "$out" | grep -F "$(basename "$unit")")
[ -n "$out" ] && printf '%s\n' "$out"
if [ "$rc" -ne 0 ] || [ -n "$mine" ]; then
  echo "systemd-analyze verify found fault with $unit"
  exit 1
fi
echo "systemd-analyze verify: $unit is sound"
# The threshold counts tenths of the exposure score.
security=$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1)
rc=$?
printf '%s\n' "$security" | tail -n 1
if [ "$rc" -ne 0 ]; then
  printf '%s\n' "$security"
  echo "the unit's exposure is above 2.0"
  exit 1
fi
