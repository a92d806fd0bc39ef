#!/usr/bin/env bash
# hash_file on a 1 GiB file in the page cache, against b3sum on the same file
# in the same run: b3sum reading with read(2) on one thread (--no-mmap
# --num-threads 1, the goal's peer: hash_file reads too), single-threaded
# b3sum on a memory map, and plain b3sum.
# Each program runs RUNS times (default 3); the fastest run counts.
# Usage: sync/bench/hash.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
runs="${RUNS:-3}"
tavorin="$build/tools/cli/tavorin"
data="$build/bench-data"
file="$data/hash-1GiB.bin"
size=$((1024 * 1024 * 1024))

command -v b3sum > /dev/null || { echo "b3sum is missing (Debian package b3sum)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }
mkdir -p "$data"
if [ "$(stat -c %s "$file" 2> /dev/null || echo 0)" != "$size" ]; then
  head -c "$size" /dev/urandom > "$file"
fi
cat "$file" > /dev/null  # into the page cache

# best_of LABEL COMMAND...: prints "LABEL seconds user system hash" of the
# fastest of $runs runs.
best_of() {
  local label="$1"
  shift
  local best="" line
  for _ in $(seq "$runs"); do
    line="$( { /usr/bin/time -f "%e %U %S" "$@" > "$data/out" ; } 2>&1 | tail -n 1)"
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
      best="$line"
    fi
  done
  echo "$label $best $(cut -d' ' -f1 "$data/out")"
}

results="$(
  best_of tavorin "$tavorin" hash "$file"
  best_of b3sum-read b3sum --no-mmap --num-threads 1 "$file"
  best_of b3sum-1 b3sum --num-threads 1 "$file"
  best_of b3sum b3sum "$file"
)"

hashes="$(awk '{ print $5 }' <<< "$results" | sort -u | wc -l)"
[ "$hashes" = 1 ] || { echo "the programs disagree on the hash:"; echo "$results"; exit 1; }

awk -v bytes="$size" '
  { name[NR] = $1; secs[NR] = $2; user[NR] = $3; sys[NR] = $4 }
  END {
    printf "%-11s %10s %8s %8s %8s\n", "program", "MB/s", "wall s", "user s", "sys s"
    for (i = 1; i <= NR; i++) {
      mbs[i] = secs[i] > 0 ? bytes / 1e6 / secs[i] : 0
      printf "%-11s %10.0f %8.3f %8.2f %8.2f\n", name[i], mbs[i], secs[i], user[i], sys[i]
    }
    printf "\nthroughput ratio tavorin / b3sum --no-mmap --num-threads 1: %.2f (goal >= 0.80)\n", mbs[1] / mbs[2]
    printf "throughput ratio tavorin / b3sum --num-threads 1:           %.2f (goal >= 0.70)\n", mbs[1] / mbs[3]
    printf "throughput ratio tavorin / b3sum:                           %.2f\n", mbs[1] / mbs[4]
    if (user[1] > 0) printf "user time ratio b3sum --num-threads 1 / tavorin:            %.2f (goal >= 0.95)\n", user[3] / user[1]
  }' <<< "$results"
