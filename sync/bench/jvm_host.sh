#!/usr/bin/env bash
# The JVM host against the C++ host, on the same answering node in this run:
# 1,000 catalog requests of 1,000 entries over one connection, and a 256 MiB
# fetch_song, each made once through the Java bindings generated from the
# library (tools/bindgen/bench/SyncBench.java on a JVM) and once through the
# C++ host (`tavorin catalog --repeat`, `tavorin fetch`). The answering node
# is `tavorin node`. Catalog rates are timed inside each host, after one
# untimed request that connects. Fetches are timed as whole processes less
# each host's fixed cost (process and JVM start, library load, node start
# and shutdown: the same run with an empty song), so that MB/s is the
# transfer's alone; the fixed costs are printed too. Three rounds with the
# hosts taking turns; the best figure of each counts. Ratios are JVM / C++.
# Usage: sync/bench/jvm_host.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
. "$(dirname "$0")/../../scripts/lib/local_node.sh"
tavorin="$build/tools/cli/tavorin"
bindgen="$build/tools/bindgen"
library="$build/sync/binding/libtavorin_sync.so"
requests=1000
entries=1000
work="$(mktemp -d)"
node_pid=""
cleanup() {
  exec 3>&- 2> /dev/null || true
  [ -n "$node_pid" ] && wait "$node_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }
[ -f "$bindgen/tavorin-sync-bindings.jar" ] || { echo "the Java bindings are not built in $build" >&2; exit 1; }
jvm=(java -Dtavorin.sync.library="$library"
     -cp "$bindgen/tavorin-sync-bindings.jar:/usr/share/java/jna.jar:$bindgen/programs" com.tavorin.bench.SyncBench)

# The catalog: the two songs to fetch and small ones up to $entries.
mkdir "$work/songs" "$work/here"
for i in $(seq -w 3 "$entries"); do printf '%s' "$i" > "$work/songs/song-$i.flac"; done
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/songs/big.flac"
: > "$work/songs/empty.flac"

start_local_node "$work" "$tavorin" --songs "$work/songs" --allow-any

# The better of two figures (the higher with max=1).
best_of() { awk -v a="$1" -v b="$2" -v max="$3" 'BEGIN { print (a == "" || (max ? b > a : b < a)) ? b : a }'; }

# Catalog requests per second of one host, timing itself.
catalog_rate() {
  if [ "$1" = cpp ]; then
    "$tavorin" catalog "$id" --peer-address "$peer" --repeat $((requests + 1)) > "$work/table" 2> "$work/rate"
    [ "$(tail -n 1 "$work/table")" = "$entries songs" ] || { echo "C++ host: $(tail -n 1 "$work/table")" >&2; exit 1; }
    sed -n 's/.*: \([0-9.]*\) requests\/s/\1/p' "$work/rate"
  else
    local n listed seconds
    read -r _ n _ listed _ seconds < <("${jvm[@]}" catalog "$id" "$peer" "$requests")
    [ "$listed" = "$entries" ] || { echo "JVM host: $listed entries" >&2; exit 1; }
    awk -v n="$n" -v s="$seconds" 'BEGIN { printf "%.1f", n / s }'
  fi
}

# One whole fetching process of HOST for SONG: prints "seconds cpu_seconds".
fetch_once() {
  rm -f "$work/here/"*
  if [ "$1" = cpp ]; then
    /usr/bin/time -o "$work/time" -f "%e %U %S" "$tavorin" fetch "$id" "$2" "$work/here/$2" \
      --peer-address "$peer" > /dev/null 2> "$work/fetch.err" || { cat "$work/fetch.err" >&2; exit 1; }
  else
    /usr/bin/time -o "$work/time" -f "%e %U %S" "${jvm[@]}" fetch "$id" "$peer" "$2" "$work/here/$2" \
      > /dev/null 2> "$work/fetch.err" || { cat "$work/fetch.err" >&2; exit 1; }
  fi
  cmp -s "$work/songs/$2" "$work/here/$2" || { echo "$1: the copy of $2 differs" >&2; exit 1; }
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/time"
}

# Three rounds, the hosts taking turns, so that a change in the machine's
# load falls on both; the best figure of each host counts.
cpp_rate="" jvm_rate="" cpp_fixed="" jvm_fixed="" cpp_whole="" jvm_whole=""
for _ in 1 2 3; do
  for host in cpp jvm; do
    rate="$(catalog_rate "$host")"
    read -r fixed _ <<< "$(fetch_once "$host" empty.flac)"
    read -r whole cpu <<< "$(fetch_once "$host" big.flac)"
    if [ "$host" = cpp ]; then
      cpp_rate="$(best_of "$cpp_rate" "$rate" 1)"; cpp_fixed="$(best_of "$cpp_fixed" "$fixed" 0)"
      [ "$(best_of "$cpp_whole" "$whole" 0)" = "$whole" ] && { cpp_whole="$whole"; cpp_cpu="$cpu"; }
    else
      jvm_rate="$(best_of "$jvm_rate" "$rate" 1)"; jvm_fixed="$(best_of "$jvm_fixed" "$fixed" 0)"
      [ "$(best_of "$jvm_whole" "$whole" 0)" = "$whole" ] && { jvm_whole="$whole"; jvm_cpu="$cpu"; }
    fi
  done
done
mbs() { awk -v w="$1" -v f="$2" 'BEGIN { printf "%.0f", 268.435456 / (w - f) }'; }
cpp_mbs="$(mbs "$cpp_whole" "$cpp_fixed")"
jvm_mbs="$(mbs "$jvm_whole" "$jvm_fixed")"

echo "best of three rounds, the hosts taking turns; answered by tavorin node"
echo "catalog requests: $requests of $entries entries over one connection"
printf '  %-44s %8s requests/s\n' "C++ host (tavorin catalog --repeat)" "$cpp_rate" \
  "JVM host (generated Java bindings over JNA)" "$jvm_rate"
echo "fetch_song of 256 MiB on loopback, whole process less its fixed cost"
printf '  %-44s %6s MB/s  %5s s whole, %5s s fixed, %5s CPU s\n' \
  "C++ host (tavorin fetch)" "$cpp_mbs" "$cpp_whole" "$cpp_fixed" "$cpp_cpu" \
  "JVM host (generated Java bindings over JNA)" "$jvm_mbs" "$jvm_whole" "$jvm_fixed" "$jvm_cpu"
awk -v a="$jvm_rate" -v b="$cpp_rate" 'BEGIN { printf "ratio catalog requests/s, JVM / C++: %.2f\n", a / b }'
awk -v a="$jvm_mbs" -v b="$cpp_mbs" 'BEGIN { printf "ratio fetch MB/s, JVM / C++: %.2f\n", a / b }'
