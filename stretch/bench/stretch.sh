#!/usr/bin/env bash
# Stretch engine benchmarks against their peers, measured in the same run:
#   the real transform against FFTW3 (single precision, FFTW_MEASURE plans);
#   the whole engine against Rubber Band (R2 and R3) and SoundTouch;
#   quality figures of the engine alone.
# Usage: stretch/bench/stretch.sh BUILD_DIR
set -euo pipefail
build="${1:?usage: $0 BUILD_DIR}"
bench="$build/stretch/bench"

echo "--- real transform, forward + inverse, against FFTW3"
"$bench/stretch_fft_bench"

if [ -x "$bench/stretch_engine_bench" ]; then
  echo
  echo "--- 60 s of stereo 44.1 kHz test music at speed 0.8 and +3 semitones"
  "$bench/stretch_engine_bench"
fi

echo
echo "--- quality: chord tones, bass harmonics, clicks, speech, level flutter"
"$bench/stretch_quality_bench"
