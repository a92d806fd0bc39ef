#!/usr/bin/env bash
# The Windows Runtime interfaces of the media bridge (SystemMediaTransportControls,
# its interop interface, Uri, StorageFile, RandomAccessStreamReference) for the
# mingw-w64 cross build. Debian 12's mingw-w64 headers lack them; Debian 13's
# mingw-w64-common has them. Only the headers listed below are taken, into
# third_party/mingw-winrt/include, which the media bridge's Windows build puts
# before the system headers; everything else keeps Debian 12's headers.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
dest="$top/third_party/mingw-winrt/include"
[ -f "$dest/systemmediatransportcontrolsinterop.h" ] && exit 0

unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
bash "$top/scripts/fetch-trixie-deb.sh" mingw-w64-common "$unpacked"
source_dir="$unpacked/usr/share/mingw-w64/include"

headers=(
  systemmediatransportcontrolsinterop.h
  windows.media.h
  windows.foundation.h
  windows.foundation.collections.h
  ivectorchangedeventargs.h
  windows.storage.h
  windows.storage.streams.h
  windows.storage.fileproperties.h
  windows.storage.search.h
  windows.devices.geolocation.h
  windows.system.h
  windowscontracts.h
)
rm -rf "$dest.partial"
mkdir -p "$dest.partial"
for header in "${headers[@]}"; do
  cp "$source_dir/$header" "$dest.partial/"
done
rm -rf "$dest"
mv "$dest.partial" "$dest"
echo "mingw-winrt-headers: WinRT headers in $dest"
