#!/usr/bin/env bash
# The sync library's dependencies for the Windows build: static mingw-w64
# libraries of gmp, nettle, libtasn1, GnuTLS, ngtcp2 (with its GnuTLS crypto
# helper), libsodium and c-ares, cross-built from Debian's own source packages,
# and GoogleTest/GoogleMock from Debian's /usr/src/googletest.
#
# They are built once into a cache outside the checkout,
#   ${TAVORIN_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavorin/mingw-deps}/<key>
# where <key> is a hash of the source packages' versions, the googletest and
# mingw-w64 versions and these scripts; manifest.txt in it lists them. A
# build happens in a temporary directory beside the cache and is renamed into
# place only when complete, so an interrupted run leaves no half cache. Runs
# that find their key's directory only refresh apt's source indexes.
#
# Prints the directory on standard output, and nothing else; progress goes to
# standard error. `make windows` hands it to CMake as TAVORIN_WINDOWS_DEPS_DIR.
# JOBS sets the parallel jobs of each build (default: nproc).
set -euo pipefail
shopt -s inherit_errexit
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/debian-sources.sh"
source "$here/recipes.sh"
exec 3>&1 1>&2

root="${TAVORIN_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavorin/mingw-deps}"
jobs="${JOBS:-$(nproc)}"
host=x86_64-w64-mingw32
export CC="$host-gcc-posix" CXX="$host-g++-posix"

# step, Debian source package ("-" for none), the steps it builds on
steps=(
  "gmp        gmp         -"
  "libtasn1   libtasn1-6  -"
  "libsodium  libsodium   -"
  "c-ares     c-ares      -"
  "googletest -           -"
  "nettle     nettle      gmp"
  "gnutls     gnutls28    nettle,libtasn1"
  "ngtcp2     ngtcp2      gnutls"
)

for tool in "$CC" "$CXX" autoreconf autopoint libtoolize make cmake ninja dpkg-source flock; do
  command -v "$tool" >/dev/null || { echo "windows deps: $tool is missing; run scripts/deps.sh" >&2; exit 1; }
done
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "windows deps: /usr/src/googletest is missing; run scripts/deps.sh" >&2; exit 1; }

mkdir -p "$root"
exec 9>"$root/.lock"
if ! flock -n 9; then
  echo "windows deps: waiting for another build of the Windows dependencies" >&2
  flock 9
fi
# Whatever a run that was killed outright left behind.
rm -rf "$root"/.work.* "$root"/failed-*.log

sources=()
for step in "${steps[@]}"; do
  read -r _ pkg _ <<<"$step"
  [ "$pkg" = - ] || sources+=("$pkg")
done

manifest() {
  echo "recipe $(cat "$here"/*.sh | sha256sum | cut -c1-16)"
  echo "compiler $("$CXX" -dumpfullversion) $(dpkg-query -W -f='${Version} ' g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev)"
  echo "googletest $(dpkg-query -W -f='${Version}' googletest)"
  debian_sources_identify "$root/apt" "${sources[@]}"
}

debian_sources_update "$root/apt"
manifest_text="$(manifest)"
key="$(sha256sum <<<"$manifest_text" | cut -c1-16)"
prefix="$root/$key"
if [ -d "$prefix" ]; then
  echo "windows deps: reusing $prefix" >&2
  echo "$prefix" >&3
  exit 0
fi

work="$(mktemp -d "$root/.work.XXXXXX")"
destdir="$work/stage"
stage="$destdir$prefix"
logs="$work/logs"
mkdir -p "$stage/lib/pkgconfig" "$stage/include" "$logs"
export CPPFLAGS="-I$stage/include" LDFLAGS="-L$stage/lib"
export PKG_CONFIG_LIBDIR="$stage/lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$destdir" PKG_CONFIG_PATH=
export CONFIG_SITE=/dev/null
# The compilers search the stage and mingw-w64's own directories only.
unset LIBRARY_PATH CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH
toolchain="$work/toolchain.cmake"
cat > "$toolchain" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_FIND_ROOT_PATH /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
TOOLCHAIN
export host prefix destdir stage jobs toolchain

# Each step runs as a job of its own process group, so that an interrupted
# run can stop every compiler it started.
set -m
declare -A pid_of step_of started_at done_steps
cleanup() {
  local pid
  for pid in "${!step_of[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "windows deps: building into $prefix with $jobs jobs per step" >&2
debian_sources_unpack "$root/apt" "$work/src" "${sources[@]}"

start_step() {
  local step="$1" pkg="$2" dir
  if [ "$pkg" = - ]; then dir="$work/src/$step"; mkdir -p "$dir"; else dir="$work/src/$pkg"; fi
  (cd "$dir" && "recipe_${step//-/_}") >"$logs/$step.log" 2>&1 &
  pid_of[$step]=$!
  step_of[$!]=$step
  started_at[$step]=$SECONDS
  echo "windows deps: $step started" >&2
}

ready() {
  local after="$1" dep
  [ "$after" = - ] && return 0
  for dep in ${after//,/ }; do [ -n "${done_steps[$dep]:-}" ] || return 1; done
}

begun=$SECONDS
while :; do
  for step in "${steps[@]}"; do
    read -r name pkg after <<<"$step"
    [ -z "${pid_of[$name]:-}" ] && ready "$after" && start_step "$name" "$pkg"
  done
  [ "${#step_of[@]}" -gt 0 ] || break
  status=0
  wait -n -p finished "${!step_of[@]}" || status=$?
  name="${step_of[$finished]}"
  unset "step_of[$finished]"
  if [ "$status" -ne 0 ]; then
    cp "$logs/$name.log" "$root/failed-$name.log"
    echo "windows deps: $name failed (exit $status); its log is $root/failed-$name.log:" >&2
    tail -n 30 "$logs/$name.log" >&2
    exit 1
  fi
  done_steps[$name]=1
  echo "windows deps: $name built in $((SECONDS - started_at[$name])) s" >&2
done
set +m

# Only the static libraries, their headers and package descriptions stay.
rm -rf "$stage/bin" "$stage/share"
"$host-strip" --strip-debug "$stage"/lib/*.a
printf '%s\n' "$manifest_text" > "$stage/manifest.txt"
mv -T "$stage" "$prefix"
echo "windows deps: built in $((SECONDS - begun)) s: $prefix" >&2
echo "$prefix" >&3
