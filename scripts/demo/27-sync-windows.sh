#!/usr/bin/env bash
# The Windows build of the sync library at work: `tavorin.exe` (the command
# line built for Windows, loading tavorin_sync.dll as the host's bindings
# do) runs under Wine and fetches a song from a `tavorin node` of the Linux
# build on the same machine, then checks it is the same song.
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
top="$(cd "$(dirname "$0")/../.." && pwd)"
tavorin="$build/tools/cli/tavorin"
windows="$top/build-windows/tavorin.exe"
if [ ! -x "$windows" ]; then
  echo "skipped: $windows is not built (make windows builds it)"
  exit 0
fi
export TAVORIN_WINE_HEADLESS=1
wine_run="$top/scripts/wine-run.sh"
work="$(mktemp -d)"
node_pid=""
cleanup() {
  exec 3>&- 2> /dev/null || true  # the node ends when its standard input closes
  [ -n "$node_pid" ] && wait "$node_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/songs"
head -c $((16 * 1024 * 1024)) /dev/urandom > "$work/songs/song.flac"
key="$("$tavorin" keygen)"
me="$("$wine_run" "$windows" fetch --key "$key" --print-id | tr -d '\r')"
echo "the Windows device, from \$(wine tavorin.exe fetch --key KEY --print-id): $me"
echo "\$ tavorin node --songs songs/ --allow $me    (Linux; songs/ holds a 16 MiB song.flac)"
mkfifo "$work/node.in"
"$tavorin" node --songs "$work/songs" --allow "$me" < "$work/node.in" > "$work/node.out" 2> "$work/node.err" &
node_pid=$!
exec 3> "$work/node.in"
for _ in $(seq 100); do
  [ "$(grep -c . "$work/node.out")" -ge 2 ] && break
  sleep 0.1
done
id="$(sed -n 1p "$work/node.out")"
address="$(sed -n 2p "$work/node.out")"
[ -n "$address" ] || { cat "$work/node.out" "$work/node.err"; exit 1; }
dest="Z:${work//\//\\}\\got.flac"
echo "\$ wine tavorin.exe fetch --key KEY $id song.flac '$dest' --peer-address '<address>'"
"$wine_run" "$windows" fetch --key "$key" "$id" song.flac "$dest" --peer-address "$address" 2>&1 | tr -d '\r' |
  grep -v '^\[' || true
cmp "$work/songs/song.flac" "$work/got.flac"
echo "the Windows build's download is byte for byte the Linux node's song"
