#!/usr/bin/env bash
# Memory of a node answering many fetches at once: 64 concurrent fetch_song
# downloads of a 32 MiB song, each by its own `tavorin fetch` process (so
# 64 connections to one endpoint), against one answering node
# (lossy_link_node); beside it the same node answering one download. Prints
# the answering node's peak resident memory (VmHWM) for both, what each
# further transfer added, and the ratio to the goal (64 concurrent transfers
# in at most 64 MB). Every copy is compared with the song.
#   concurrent_fetch.sh BUILD [TRANSFERS] [SONG_MIB]
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
transfers="${2:-64}"
song_mib="${3:-32}"
. "$(dirname "$0")/../../scripts/lib/local_node.sh"
tavorin="$build/tools/cli/tavorin"
work="$(mktemp -d)"
node_pid=""
cleanup() {
  [ -n "$node_pid" ] && kill "$node_pid" 2> /dev/null && wait "$node_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/songs" "$work/copies"
head -c $((song_mib * 1024 * 1024)) /dev/urandom > "$work/songs/song.flac"

# answer N: a fresh answering node serves N downloads at once; prints its
# peak resident memory in KiB and the seconds the downloads took.
answer() {
  local n="$1" pids=() start end
  "$build/sync/tests/lossy_link_node" "$work/songs" > "$work/node.out" 2>&1 &
  node_pid=$!
  read_node_address "$work/node.out"
  rm -f "$work/copies"/*
  start=$(date +%s.%N)
  for i in $(seq "$n"); do
    "$tavorin" fetch "$id" song.flac "$work/copies/$i" --peer-address "$peer" > /dev/null 2> "$work/copies/$i.err" &
    pids+=($!)
    # A little apart: one source's handshakes beyond 16 at once count as a
    # flood (IncomingLimits); the transfers themselves still overlap.
    sleep 0.05
  done
  local failed=0
  for i in "${!pids[@]}"; do wait "${pids[$i]}" || { failed=1; cat "$work/copies/$((i + 1)).err" >&2; }; done
  end=$(date +%s.%N)
  [ "$failed" = 0 ] || { echo "a download failed" >&2; exit 1; }
  for i in $(seq "$n"); do
    cmp -s "$work/songs/song.flac" "$work/copies/$i" || { echo "copy $i differs" >&2; exit 1; }
  done
  awk '/VmHWM/ { printf "%s ", $2 }' "/proc/$node_pid/status"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f\n", b - a }'
  kill "$node_pid" 2> /dev/null && wait "$node_pid" 2> /dev/null || true
  node_pid=""
}

answer 1 > "$work/one"
answer "$transfers" > "$work/many"
read -r one_kib one_seconds < "$work/one"
read -r many_kib many_seconds < "$work/many"
printf "answering node, 1 transfer of %s MiB:   peak %6.1f MB  (%.2f s)\n" "$song_mib" \
  "$(awk -v k="$one_kib" 'BEGIN { print k * 1024 / 1e6 }')" "$one_seconds"
printf "answering node, %s transfers at once:  peak %6.1f MB  (%.2f s)\n" "$transfers" \
  "$(awk -v k="$many_kib" 'BEGIN { print k * 1024 / 1e6 }')" "$many_seconds"
awk -v o="$one_kib" -v m="$many_kib" -v n="$transfers" 'BEGIN {
  printf "each further transfer:                 %6.2f MB\n", (m - o) * 1024 / 1e6 / (n - 1)
  printf "ratio %s transfers / 1 transfer:        %6.2f\n", n, m / o
  printf "ratio peak / goal (64 MB):             %6.2f (goal <= 1.00)\n", m * 1024 / 64e6
}'
