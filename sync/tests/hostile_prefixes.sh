#!/usr/bin/env bash
# A node's memory against a friend's device that announces frames it never
# sends: `tavorin node` answers, prefix_flood opens STREAMS streams (256,
# as many as a connection may hold open) on the share protocol, which any
# device may open, and on each announces a 16 MiB request and sends one byte
# of it. The node's peak resident memory during the flood may exceed its
# idle memory by at most LIMIT_MIB (16): what it holds grows with the bytes
# it receives, never with what a header announces.
#
# Usage: hostile_prefixes.sh TAVORIN PREFIX_FLOOD [STREAMS [CONNECTIONS [LIMIT_MIB]]]
set -euo pipefail
tavorin="${1:?path to the tavorin CLI}"
flood="${2:?path to prefix_flood}"
streams="${3:-256}"
connections="${4:-1}"
limit_mib="${5:-16}"
work="$(mktemp -d)"
node_pid=""
cleanup() {
  exec 3>&- 4>&- 2> /dev/null || true
  [ -n "$node_pid" ] && kill "$node_pid" 2> /dev/null && wait "$node_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

status_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

mkdir "$work/songs"
mkfifo "$work/node.in" "$work/flood.in"
"$tavorin" node --songs "$work/songs" --allow-any < "$work/node.in" > "$work/node.out" 2> "$work/node.err" &
node_pid=$!
exec 3> "$work/node.in"
for _ in $(seq 200); do [ "$(wc -l < "$work/node.out")" -ge 2 ] && break; sleep 0.05; done
address="$(sed -n 2p "$work/node.out")"
[ -n "$address" ] || fail "the node printed no address: $(cat "$work/node.err")"

sleep 1
idle="$(status_kib "$node_pid" VmRSS)"
echo 5 > "/proc/$node_pid/clear_refs"  # the peak starts again from now

"$flood" "$address" "$streams" "$connections" < "$work/flood.in" > "$work/flood.out" &
flood_pid=$!
exec 4> "$work/flood.in"
for _ in $(seq 400); do grep -q sent "$work/flood.out" 2> /dev/null && break; sleep 0.05; done
grep -q sent "$work/flood.out" || fail "the flood did not get its streams out"
sleep 2  # the node has read every header and waits for the bodies
peak="$(status_kib "$node_pid" VmHWM)"
during="$(status_kib "$node_pid" VmRSS)"
exec 4>&-
wait "$flood_pid"

above=$(( (peak - idle) / 1024 ))
printf 'node idle %d KiB; %d streams x 16 MiB announced on %d connection(s): peak %d KiB, %d KiB still held; peak above idle %d MiB (limit %d MiB)\n' \
  "$idle" "$streams" "$connections" "$peak" "$during" "$above" "$limit_mib"
[ "$above" -le "$limit_mib" ] || fail "the node held ${above} MiB more than idle"
echo "hostile prefixes ok"
