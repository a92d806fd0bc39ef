#!/usr/bin/env bash
# ONNX Runtime 1.30 for tavorin-dml, into third_party/onnxruntime/:
#   lib/linux-x64/libonnxruntime.so.1           the Linux runtime (CPU provider)
#   lib/win-x64/{onnxruntime,DirectML,...}.dll  the Windows runtime with DirectML
#   include/onnxruntime_c_api.h                 the C API header
# The binaries come from the onnxruntime-node npm package, fetched with
# `npm pack` so that none of its install scripts run; the header comes from
# Debian 13's libonnxruntime-dev (its function table is a prefix of 1.30's).
# Does nothing when everything is already in place.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
dest="$top/third_party/onnxruntime"
version=1.30.0
stamp="$dest/.complete-$version"
[ -e "$stamp" ] && exit 0

# npm comes with a nodejs of its own on some machines, which conflicts with
# Debian's npm package; so it is installed here only when no npm is present,
# rather than listed in scripts/packages.txt.
if ! command -v npm >/dev/null 2>&1; then
  echo "deps: installing npm"
  as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
fi

work="$top/third_party/onnxruntime-work"
rm -rf "$work"
mkdir -p "$work" "$dest/lib/linux-x64" "$dest/lib/win-x64" "$dest/include"

echo "deps: fetching onnxruntime-node $version with npm pack"
tarball="$(cd "$work" && npm pack --silent --ignore-scripts "onnxruntime-node@$version" | tail -n 1)"
[ -f "$work/$tarball" ] || { echo "onnxruntime: npm pack produced no tarball" >&2; exit 1; }
tar -xzf "$work/$tarball" -C "$work" package/bin/napi-v6/linux/x64 package/bin/napi-v6/win32/x64
bin="$work/package/bin/napi-v6"
cp "$bin/linux/x64/libonnxruntime.so.1" "$dest/lib/linux-x64/"
ln -sf libonnxruntime.so.1 "$dest/lib/linux-x64/libonnxruntime.so"
for dll in onnxruntime.dll DirectML.dll dxcompiler.dll dxil.dll; do
  if [ -f "$bin/win32/x64/$dll" ]; then cp "$bin/win32/x64/$dll" "$dest/lib/win-x64/"; fi
done
[ -f "$dest/lib/win-x64/onnxruntime.dll" ] || { echo "onnxruntime: no onnxruntime.dll in the package" >&2; exit 1; }

echo "deps: fetching the ONNX Runtime C API headers (Debian 13 libonnxruntime-dev)"
bash "$top/scripts/fetch-trixie-deb.sh" libonnxruntime-dev "$work/dev"
cp "$work/dev/usr/include/onnxruntime/onnxruntime_c_api.h" "$dest/include/"

rm -rf "$work"
touch "$stamp"
