#!/usr/bin/env bash
# 1,000 catalog requests of 1,000 entries each over one connection between
# two tavorin processes on loopback (`tavorin node` answering, `tavorin
# catalog --repeat` asking), against the same exchanges of the same sizes over
# one plain TCP connection on loopback. Prints requests per second of both,
# the ratio, and the peak resident memory of both node processes.
# Usage: sync/bench/catalog.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
tavorin="$build/tools/cli/tavorin"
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

mkfifo "$work/keep-open"
"$tavorin" node --songs "$work/songs" --allow-any < "$work/keep-open" > "$work/node.out" &
node_pid=$!
exec 3> "$work/keep-open"
for _ in $(seq 200); do [ "$(wc -l < "$work/node.out")" -ge 2 ] && break; sleep 0.05; done
node_id="$(sed -n 1p "$work/node.out")"
node_address="$(sed -n 2p "$work/node.out")"

/usr/bin/time -f "%M" -o "$work/asker.rss" "$tavorin" catalog "$node_id" --peer-address "$node_address" \
  --repeat $((requests + 1)) > "$work/table" 2> "$work/rate"
answerer_rss="$(awk '/VmHWM/ { print $2 }' "/proc/$node_pid/status")"
exec 3>&-
wait "$node_pid"
node_pid=""
ours="$(sed -n 's/.*: \([0-9.]*\) requests\/s/\1/p' "$work/rate")"
listed="$(tail -n 1 "$work/table")"
[ "$listed" = "$entries songs" ] || { echo "the catalog came back as: $listed" >&2; exit 1; }

# The answer's size: one catalog frame of those entries.
sample='{"song_id":"song-0001.flac","title":"song-0001","artist":null,"audio_hash":"'"$(printf '%064d' 0)"'","tab_hash":null,"stems_version":null,"needs_split":false,"details_version":null}'
response_bytes=$(( ${#sample} * entries + entries + 30 ))
c++ -O2 -std=c++20 -pthread -o "$work/tcp_exchange" "$here/tcp_exchange.cpp"
peer="$("$work/tcp_exchange" "$response_bytes" "$requests")"

echo "catalog requests: $requests of $entries entries (about $((response_bytes / 1024)) KiB each), one connection"
printf '%-34s %10s requests/s\n' "tavorin node <- tavorin catalog" "$ours" "plain TCP on loopback" "$peer"
echo "peak resident memory: answering node $answerer_rss KiB, asking node $(cat "$work/asker.rss") KiB"
awk -v a="$ours" -v b="$peer" 'BEGIN { printf "ratio (ours / plain TCP): %.3f\n", a / b }'
