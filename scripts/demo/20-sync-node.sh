#!/usr/bin/env bash
# Two sync nodes on this machine over loopback QUIC: one answers for a folder
# of audio files, the other fetches its catalog. Then the answering node is
# restarted admitting only another device, and the same request is refused.
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
tavorin="$build/tools/cli/tavorin"
work="$(mktemp -d)"
node_pid=""
cleanup() {
  if [ -n "$node_pid" ]; then kill "$node_pid" 2> /dev/null || true; wait "$node_pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/songs"
head -c 3000000 /dev/urandom > "$work/songs/Autumn Leaves.flac"
head -c 2000000 /dev/urandom > "$work/songs/Blue in Green.mp3"
head -c 1000 /dev/urandom > "$work/songs/notes.txt"  # not audio: not listed

# start_node ARGS...: runs `tavorin node` in the background and reads the id
# and address it prints.
start_node() {
  mkfifo "$work/keep-open"
  "$tavorin" node --songs "$work/songs" "$@" < "$work/keep-open" > "$work/node.out" &
  node_pid=$!
  exec 3> "$work/keep-open"  # its standard input stays open until we close it
  for _ in $(seq 100); do [ "$(wc -l < "$work/node.out")" -ge 2 ] && break; sleep 0.05; done
  node_id="$(sed -n 1p "$work/node.out")"
  node_address="$(sed -n 2p "$work/node.out")"
}
stop_node() {
  exec 3>&-
  wait "$node_pid"
  node_pid=""
  rm -f "$work/keep-open"
}

echo "\$ tavorin node --songs songs/ --allow-any &"
start_node --allow-any
echo "node id: $node_id"
echo "address: $node_address"
echo "\$ tavorin catalog $node_id --peer-address '<its address>'"
"$tavorin" catalog "$node_id" --peer-address "$node_address"
stop_node

other_key="$("$tavorin" keygen)"
echo "\$ tavorin node --songs songs/ --allow <another device's id> &"
start_node --allow 0000000000000000000000000000000000000000000000000000000000000001
echo "\$ tavorin catalog $node_id --peer-address '<its address>'"
if "$tavorin" catalog "$node_id" --peer-address "$node_address" --key "$other_key"; then
  echo "a device that is not admitted got the catalog" >&2
  exit 1
else
  echo "(exit status $?)"
fi
stop_node
