#!/usr/bin/env bash
# Runs each libFuzzer target of a fuzz build for a short while (FUZZ_SECONDS).
set -euo pipefail
build="${1:-build-fuzz}"
seconds="${FUZZ_SECONDS:-30}"
find "$build" -maxdepth 4 -type f -name 'fuzz_*' -perm -u+x | sort | while read -r target; do
  echo "=== $(basename "$target") for ${seconds}s ==="
  corpus="$build/corpus/$(basename "$target")"
  mkdir -p "$corpus"
  "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus"
done
