#!/usr/bin/env bash
# 1,000 catalog requests of 1,000 entries each over one connection between
# two tavorin processes on loopback (`tavorin node` answering, `tavorin
# catalog --repeat` asking), against the same exchanges over one plain TCP
# connection on loopback with TCP_NODELAY on both sides (tavorin-tcp-exchange):
# with the same JSON written and read by nlohmann on both sides (the peer of
# the goal), and as fixed bytes without JSON (the floor of the exchange).
# Prints requests per second of each, the ratios, and the peak resident
# memory of both node processes.
# Usage: sync/bench/catalog.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
. "$(cd "$(dirname "$0")/../.." && pwd)/scripts/lib/local_node.sh"
tavorin="$build/tools/cli/tavorin"
exchange="$build/sync/bench/tavorin-tcp-exchange"
[ -x "$exchange" ] || { echo "tavorin-tcp-exchange is not built" >&2; exit 1; }
requests=1000
entries=1000
work="$(mktemp -d)"
node_pid=""
cleanup() {
  if [ -n "$node_pid" ]; then kill "$node_pid" 2> /dev/null || true; wait "$node_pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }

mkdir "$work/songs"
for i in $(seq -w 1 "$entries"); do printf '%s' "$i" > "$work/songs/song-$i.flac"; done

start_local_node "$work" "$tavorin" --songs "$work/songs" --allow-any

/usr/bin/time -f "%M" -o "$work/asker.rss" "$tavorin" catalog "$id" --peer-address "$peer" \
  --repeat $((requests + 1)) > "$work/table" 2> "$work/rate"
answerer_rss="$(awk '/VmHWM/ { print $2 }' "/proc/$node_pid/status")"
exec 3>&-
wait "$node_pid"
node_pid=""
ours="$(sed -n 's/.*: \([0-9.]*\) requests\/s/\1/p' "$work/rate")"
listed="$(tail -n 1 "$work/table")"
[ "$listed" = "$entries songs" ] || { echo "the catalog came back as: $listed" >&2; exit 1; }

json_peer="$("$exchange" json "$entries" "$requests")"
bytes_peer="$("$exchange" bytes "$entries" "$requests")"

echo "catalog requests: $requests of $entries entries, one connection"
printf '%-44s %10s requests/s\n' "tavorin node <- tavorin catalog" "$ours" \
  "TCP, the same JSON with nlohmann" "$json_peer" "TCP, fixed bytes without JSON" "$bytes_peer"
echo "peak resident memory: answering node $answerer_rss KiB, asking node $(cat "$work/asker.rss") KiB"
awk -v a="$ours" -v j="$json_peer" -v b="$bytes_peer" 'BEGIN {
  printf "ratio ours / TCP with the same JSON: %.2f (goal >= 3, and >= 300 requests/s)\n", a / j
  printf "ratio ours / TCP without JSON:       %.3f\n", a / b
}'
