#!/usr/bin/env bash
# The sync library's free functions through the tavorin CLI, which loads
# libtavorin_sync.so with dlopen as the app's bindings do: a new device key,
# the BLAKE3 of a generated file (checked against b3sum), and the contract.
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
tavorin="$build/tools/cli/tavorin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "\$ tavorin keygen"
"$tavorin" keygen

head -c $((8 * 1024 * 1024 + 123)) /dev/urandom > "$work/song.flac"
echo "\$ tavorin hash song.flac   (8 MiB of random bytes)"
ours="$(cd "$work" && "$tavorin" hash song.flac)"
echo "$ours"
if command -v b3sum > /dev/null; then
  theirs="$(cd "$work" && b3sum song.flac)"
  [ "$ours" = "$theirs" ] && echo "(b3sum agrees)" || { echo "b3sum says: $theirs"; exit 1; }
fi

echo "\$ tavorin hash missing.flac"
if (cd "$work" && "$tavorin" hash missing.flac 2>&1); then exit 1; else echo "(exit status $?)"; fi

echo "\$ tavorin info"
"$tavorin" info
