#!/usr/bin/env bash
# Stretch engine: generates a tone and a chord, stretches and transposes them
# with `tavorin stretch`, and describes each file before and after.
set -euo pipefail
build="${1:?usage: $0 BUILD_DIR}"
tavorin="$build/tools/cli/tavorin"
signal="$build/stretch/stretch_signal"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$signal" tone "$work/tone.wav" 4
"$signal" chord "$work/chord.wav" 4
echo
echo "# the tone an octave up, at the same speed: 441 Hz should become 882 Hz"
"$tavorin" stretch "$work/tone.wav" "$work/tone-octave.wav" --semitones 12
echo
echo "# the chord at 0.8 speed (longer, same pitch), then 3 semitones up at 1.25 speed"
"$tavorin" stretch "$work/chord.wav" "$work/chord-slow.wav" --speed 0.8
"$tavorin" stretch "$work/chord.wav" "$work/chord-up.wav" --speed 1.25 --semitones 3
echo
echo "# before and after"
for f in tone tone-octave chord chord-slow chord-up; do
  "$signal" describe "$work/$f.wav"
done
echo
echo "# an unreadable input is refused with a clear error"
if "$tavorin" stretch "$work/missing.wav" "$work/out.wav" 2>&1; then
  echo "unexpected success" >&2
  exit 1
fi
