#!/usr/bin/env bash
# `tavorin stretch` end to end: a generated tone is slowed to half speed and
# moved up an octave; the result has twice the length and the doubled pitch;
# a sweep near full scale written as 16-bit is clipped, never wrapped;
# unreadable input and bad options (a transposition beyond ±36 semitones
# among them) fail with a message and their exit status.
# Usage: cli_test.sh TAVORIN STRETCH_SIGNAL
set -euo pipefail
tavorin="$1"
signal="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

"$signal" tone "$work/tone.wav" 2 > /dev/null
"$tavorin" stretch "$work/tone.wav" "$work/out.wav" --speed 0.5 --semitones 12 > "$work/summary" 2> "$work/progress"
grep -q '100%' "$work/progress" || fail "no progress bar on stderr"
description="$("$signal" describe "$work/out.wav")"
echo "$description"
seconds="$(sed -E 's/.*: ([0-9.]+) s, .*/\1/' <<< "$description")"
partial="$(sed -E 's/.*strongest partials ([0-9.]+).*/\1/' <<< "$description")"
[ "$seconds" = "4.00" ] || fail "expected 4.00 s of output, got $seconds"
awk -v f="$partial" 'BEGIN { exit !(f > 877.6 && f < 886.4) }' || fail "expected ~882 Hz, got $partial"

# A wrapped sample jumps by most of the 16-bit range from its neighbour; a
# clipped one stays at ±32767. The sweep is below 5 kHz, so neighbours of a
# sound signal differ by far less.
"$signal" sweep "$work/sweep.wav" 2 > /dev/null
"$tavorin" stretch "$work/sweep.wav" "$work/sweep-slow.wav" --speed 0.5 > /dev/null 2>&1
wraps="$(python3 -c '
import struct, sys, wave
with wave.open(sys.argv[1]) as w:
    data = w.readframes(w.getnframes())
left = struct.unpack("<%dh" % (len(data) // 2), data)[0::2]
print(sum(1 for a, b in zip(left, left[1:]) if abs(a - b) > 40000))
' "$work/sweep-slow.wav")"
[ "$wraps" = 0 ] || fail "16-bit output wrapped $wraps times"

"$tavorin" stretch "$work/tone.wav" "$work/x.wav" --semitones 36 > /dev/null 2>&1 || fail "36 semitones refused"
status=0
"$tavorin" stretch "$work/tone.wav" "$work/x.wav" --semitones 37 2> "$work/err" || status=$?
[ "$status" = 2 ] || fail "37 semitones: exit status $status"
grep -q "within ±36" "$work/err" || fail "37 semitones: $(cat "$work/err")"

status=0
"$tavorin" stretch "$work/missing.wav" "$work/x.wav" 2> "$work/err" || status=$?
[ "$status" = 1 ] || fail "missing input: exit status $status"
grep -q "cannot read '$work/missing.wav'" "$work/err" || fail "missing input: $(cat "$work/err")"

status=0
"$tavorin" stretch "$work/tone.wav" "$work/x.wav" --speed fast 2> "$work/err" || status=$?
[ "$status" = 2 ] || fail "bad option: exit status $status"
echo "all checks passed"
