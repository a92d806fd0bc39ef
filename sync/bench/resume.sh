#!/usr/bin/env bash
# How soon a resumed download of a 1 GiB song gets going: `tavorin node`
# answers, `tavorin fetch --stop-after` takes 1 MiB more of the song each run
# and stops. A resume of a file the node sent before takes its hash from the
# node's cache; the peer is the same resume after the file was touched (its
# stamp changed, so the node hashes all of it again, as every request did
# before the cache). Best of three runs each; the ratio is the touched
# resume's time over the cached one's.
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
tavorin="$build/tools/cli/tavorin"
work="$(mktemp -d)"
node_pid=""
cleanup() {
  exec 3>&- 2> /dev/null || true
  [ -n "$node_pid" ] && kill "$node_pid" 2> /dev/null && wait "$node_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/songs" "$work/here"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/songs/big.flac"
key="$("$tavorin" keygen)"
me="$("$tavorin" fetch --key "$key" --print-id)"
mkfifo "$work/node.in"
"$tavorin" node --songs "$work/songs" --allow "$me" < "$work/node.in" > "$work/node.out" 2> "$work/node.err" &
node_pid=$!
exec 3> "$work/node.in"
for _ in $(seq 200); do [ "$(wc -l < "$work/node.out")" -ge 2 ] && break; sleep 0.05; done
id="$(sed -n 1p "$work/node.out")"
address="$(sed -n 2p "$work/node.out")"
[ -n "$address" ] || { echo "the node printed no address: $(cat "$work/node.err")"; exit 1; }

held=0
# take_more: seconds for one run that ends once 1 MiB more is held.
take_more() {
  held=$((held + 1024 * 1024))
  /usr/bin/time -o "$work/time" -f "%e" "$tavorin" fetch "$id" big.flac "$work/here/big.flac" \
    --peer-address "$address" --key "$key" --stop-after "$held" > /dev/null 2> "$work/fetch.err" || true
  [ -e "$work/here/big.flac.partial" ] || { echo "no partial file: $(cat "$work/fetch.err")"; exit 1; }
  tail -n 1 "$work/time"
}
best() { sort -g | head -n 1; }

first="$(take_more)"
cached="$(for _ in 1 2 3; do take_more; done | best)"
touched="$(for _ in 1 2 3; do touch "$work/songs/big.flac"; take_more; done | best)"

printf "%-48s %6.2f s\n" "first request, 1 GiB (hashed)" "$first"
printf "%-48s %6.2f s\n" "resume, same file (hash from the cache)" "$cached"
printf "%-48s %6.2f s\n" "peer: resume after touch (hashed again)" "$touched"
awk -v c="$cached" -v t="$touched" 'BEGIN { printf "ratio (touched / cached): %.1fx\n", t / c }'
