#!/usr/bin/env bash
# A song download between two nodes on loopback, interrupted and resumed:
# `tavorin node` answers for a folder of songs and allows one device, whose
# key `tavorin fetch` uses; the fetch is stopped abruptly partway (as when the app is closed), leaving song.flac.partial and
# its .hash beside the destination; the next fetch continues from there and
# the result is verified against the sender's BLAKE3.
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
. "$(dirname "$0")/../lib/local_node.sh"
tavorin="$build/tools/cli/tavorin"
work="$(mktemp -d)"
node_pid=""
cleanup() {
  exec 3>&- 2> /dev/null || true  # the node ends when its standard input closes
  [ -n "$node_pid" ] && wait "$node_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/songs" "$work/here"
head -c $((96 * 1024 * 1024)) /dev/urandom > "$work/songs/song.flac"
key="$("$tavorin" keygen)"
me="$("$tavorin" fetch --key "$key" --print-id)"
echo "this device, from \$(tavorin keygen): $me"
echo "\$ tavorin node --songs songs/ --allow $me    (songs/ holds a 96 MiB song.flac; in the background)"
start_local_node "$work" "$tavorin" --songs "$work/songs" --allow "$me"
echo "node $id on 127.0.0.1:$port"

echo
echo "\$ tavorin fetch $id song.flac here/song.flac --peer-address '...' --key ... --stop-after 33554432"
"$tavorin" fetch "$id" song.flac "$work/here/song.flac" --peer-address "$peer" --key "$key" --stop-after 33554432 || \
  echo "(exit status $?: interrupted)"
echo "\$ ls -l here/"
(cd "$work/here" && ls -l | tail -n +2)
[ -s "$work/here/song.flac.partial" ] && [ -s "$work/here/song.flac.partial.hash" ] && [ ! -e "$work/here/song.flac" ]
echo "\$ cat here/song.flac.partial.hash"
cat "$work/here/song.flac.partial.hash"; echo

echo
echo "\$ tavorin fetch $id song.flac here/song.flac --peer-address '...' --key ..."
"$tavorin" fetch "$id" song.flac "$work/here/song.flac" --peer-address "$peer" --key "$key"
echo "\$ ls -l here/"
(cd "$work/here" && ls -l | tail -n +2)
echo "\$ tavorin hash songs/song.flac here/song.flac"
"$tavorin" hash "$work/songs/song.flac" | sed "s#$work/##"
"$tavorin" hash "$work/here/song.flac" | sed "s#$work/##"
cmp "$work/songs/song.flac" "$work/here/song.flac" && echo "(identical)"
[ ! -e "$work/here/song.flac.partial" ] && [ ! -e "$work/here/song.flac.partial.hash" ]
