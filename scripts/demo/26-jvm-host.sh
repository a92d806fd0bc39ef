#!/usr/bin/env bash
# The JVM host: a small Java program (tools/bindgen/demo/FetchSong.java)
# drives the sync library through the Java bindings that were generated, at
# build time, from the interface description the built library exports. It
# starts a node of its own in the JVM, lists the catalog of a `tavorin node`
# in another process and fetches a song from it with a progress line; the
# copy is compared with the original.
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
. "$(dirname "$0")/../lib/local_node.sh"
tavorin="$build/tools/cli/tavorin"
bindgen="$build/tools/bindgen"
work="$(mktemp -d)"
node_pid=""
cleanup() {
  exec 3>&- 2> /dev/null || true  # the node ends when its standard input closes
  [ -n "$node_pid" ] && wait "$node_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/songs" "$work/here"
head -c $((24 * 1024 * 1024)) /dev/urandom > "$work/songs/song.flac"
echo "\$ tavorin node --songs songs/ --allow-any    (songs/ holds a 24 MiB song.flac; in the background)"
start_local_node "$work" "$tavorin" --songs "$work/songs" --allow-any
echo "node $id on 127.0.0.1:$port"

echo
echo "generated bindings: $(jar tf "$bindgen/tavorin-sync-bindings.jar" | grep -c '\.class$') classes in tools/bindgen/tavorin-sync-bindings.jar"
echo "\$ java -cp tavorin-sync-bindings.jar:jna.jar:programs com.tavorin.demo.FetchSong $id song.flac here/song.flac '...'"
java -Dtavorin.sync.library="$build/sync/binding/libtavorin_sync.so" \
  -cp "$bindgen/tavorin-sync-bindings.jar:/usr/share/java/jna.jar:$bindgen/programs" \
  com.tavorin.demo.FetchSong "$id" song.flac "$work/here/song.flac" "$peer" | sed "s#$work/##"
echo "\$ tavorin hash songs/song.flac"
"$tavorin" hash "$work/songs/song.flac" | sed "s#$work/##"
cmp "$work/songs/song.flac" "$work/here/song.flac" && echo "(identical)"
