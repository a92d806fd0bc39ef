#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for FUZZ_SECONDS (30), several
# at a time (FUZZ_JOBS, half the cores), each starting from its committed
# seed corpus (<area>/fuzz/corpus/<target>) plus what earlier runs found
# (build-fuzz/corpus/<target>). A run goes on past a crash, a hang (an input
# taking longer than FUZZ_TIMEOUT seconds, 10) or running out of memory
# (FUZZ_RSS_MB, 2048), keeps each such input in build-fuzz/artifacts/<target>/,
# and the script fails at the end if any target found one.
set -uo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build-fuzz}"
seconds="${FUZZ_SECONDS:-30}"
timeout="${FUZZ_TIMEOUT:-10}"
rss="${FUZZ_RSS_MB:-2048}"
jobs="${FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}"
logs="$build/fuzz-logs"
mkdir -p "$logs"

run_target() {
  local target="$1" name seeds found artifacts
  name="$(basename "$target")"
  seeds="$(find "$top" -path "$top/build*" -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -n 1)"
  found="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$found" "$artifacts"
  # New inputs go into the first directory; the committed seeds stay as they are.
  "$target" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss" \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$found" ${seeds:+"$seeds"} \
    > "$logs/$name.log" 2>&1
  if compgen -G "$artifacts/*" > /dev/null; then
    echo "=== $name: FOUND $(ls "$artifacts" | wc -l) failing input(s) in $artifacts (log: $logs/$name.log)"
    return 1
  fi
  echo "=== $name: nothing found in ${seconds}s"
}
export -f run_target
export top build seconds timeout rss logs

find "$build" -maxdepth 4 -type f -name 'fuzz_*' -perm -u+x | sort |
  xargs -P "$jobs" -I{} bash -c 'run_target "$1"' _ {}
