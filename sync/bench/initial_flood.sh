#!/usr/bin/env bash
# A `tavorin node` under a flood of half-finished handshakes: RATE (1,000)
# valid Initials per second for FLOOD_SECONDS (20), each from its own forged
# loopback source address (`tavorin-initial-flood`), while an allowed device
# asks for the catalog once a second through `tavorin catalog` (a new process,
# so a new connection and handshake each time). Prints the node's resident
# memory idle and at its peak, the CPU it spent during the flood and in the
# 10 s after it, and the catalog latencies during the flood beside the same
# request's latency on the idle node, measured in the same run, and the ratio.
# MODE=retrying makes the flood answer its Retries from one address instead.
# Last, what one half-open handshake costs (`tavorin-handshake-memory`: an
# endpoint with its limits lifted holding 200 of them).
# Usage: sync/bench/initial_flood.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
. "$(cd "$(dirname "$0")/../.." && pwd)/scripts/lib/local_node.sh"
tavorin="$build/tools/cli/tavorin"
flooder="$build/sync/bench/tavorin-initial-flood"
rate="${RATE:-1000}"
seconds="${FLOOD_SECONDS:-20}"
mode="${MODE:-forged}"
work="$(mktemp -d)"
node_pid=""
cleanup() {
  if [ -n "$node_pid" ]; then kill "$node_pid" 2> /dev/null || true; wait "$node_pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/songs"
for i in $(seq -w 1 20); do printf '%s' "$i" > "$work/songs/song-$i.flac"; done
key="$("$tavorin" keygen)"
allowed="$("$tavorin" fetch --key "$key" --print-id)"
start_local_node "$work" "$tavorin" --songs "$work/songs" --allow "$allowed"

rss() { awk '/VmRSS/ { print $2 }' "/proc/$node_pid/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$node_pid/stat"; }
ticks_per_second="$(getconf CLK_TCK)"
# One catalog request as the allowed device; prints its time in ms.
ask() {
  local start end
  start="$(date +%s%N)"
  if timeout 30 "$tavorin" catalog "$id" --peer-address "$peer" --key "$key" > /dev/null 2>&1; then
    end="$(date +%s%N)"
    echo $(( (end - start) / 1000000 ))
  else
    echo "timeout"
  fi
}

ask > /dev/null  # warm up
idle_ms="$(ask)"
sleep 1
idle_rss="$(rss)"
cpu_before="$(cpu_ticks)"
flood_args=()
[ "$mode" = retrying ] && flood_args=(--answer-retries --one-source)
"$flooder" "$port" "$id" "$rate" "$seconds" "${flood_args[@]}" > "$work/flood.out" &
flood_pid=$!
peak="$idle_rss"
: > "$work/latencies"
askers=()
next_ask=0
while kill -0 "$flood_pid" 2> /dev/null; do
  now="$(rss)"
  [ "$now" -gt "$peak" ] && peak="$now"
  if [ "$(date +%s)" -ge "$next_ask" ]; then
    next_ask=$(( $(date +%s) + 1 ))
    ask >> "$work/latencies" &
    askers+=($!)
  fi
  sleep 0.1
done
wait "$flood_pid"
cpu_flood="$(cpu_ticks)"
for _ in $(seq 20); do now="$(rss)"; [ "$now" -gt "$peak" ] && peak="$now"; sleep 0.5; done
cpu_after="$(cpu_ticks)"
after_rss="$(rss)"
for pid in "${askers[@]}"; do wait "$pid" || true; done

echo "Initial flood ($mode): $(cat "$work/flood.out") over ${seconds} s at ${rate}/s"
echo "node resident memory: idle $((idle_rss / 1024)) MiB, peak $((peak / 1024)) MiB ($(((peak - idle_rss) / 1024)) MiB above idle), 10 s after $((after_rss / 1024)) MiB"
awk -v a="$cpu_before" -v b="$cpu_flood" -v c="$cpu_after" -v t="$ticks_per_second" -v s="$seconds" 'BEGIN {
  printf "node CPU: %.2f s during the flood (%.0f%% of one core), %.2f s in the 10 s after\n", (b - a) / t, 100 * (b - a) / t / s, (c - b) / t }'
sort -n "$work/latencies" | awk -v idle="$idle_ms" '
  $1 == "timeout" { timeouts++; next }
  { v[n++] = $1 }
  END {
    if (n == 0) { print "allowed device: every catalog request timed out"; exit }
    printf "allowed device catalog: %d requests during the flood, %d timed out; median %d ms, max %d ms (idle node: %d ms)\n", n + timeouts, timeouts, v[int(n / 2)], v[n - 1], idle
    printf "ratio (max latency under flood / idle latency): %.2f\n", v[n - 1] / (idle > 0 ? idle : 1)
  }'
exec 3>&-
"$build/sync/bench/tavorin-handshake-memory" 200
