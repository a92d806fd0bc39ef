#!/usr/bin/env bash
# The Windows build under Wine beside the Linux build, in one run:
#   hash_file on 1 GiB in the page cache: tavorin.exe hash under Wine (its
#     start-up, measured on an empty file, taken off), tavorin hash, b3sum
#     --num-threads 1
#   a 256 MiB song: Windows node -> Linux fetch, Linux node -> Windows fetch,
#     Linux node -> Linux fetch
# Wine's figures tell how the DLL behaves under Wine, not how fast it is on
# Windows: Wine translates every system call. Usage: windows.sh BUILD_DIR
# (the Linux build; the Windows build is build-windows/ beside it).
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
top="$(cd "$(dirname "$0")/../.." && pwd)"
tavorin="$build/tools/cli/tavorin"
windows="$top/build-windows/tavorin.exe"
[ -x "$windows" ] || { echo "skipped: $windows is not built (make windows builds it)"; exit 0; }
export TAVORIN_WINE_HEADLESS=1
wine_run="$top/scripts/wine-run.sh"
data="$build/bench-data"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
windows_path() { echo "Z:${1//\//\\}"; }
seconds() { local start end; start=$(date +%s.%N); "$@" > /dev/null 2>&1; end=$(date +%s.%N); echo "$end - $start" | bc; }
# The fastest of three runs: Wine's start-up varies from run to run.
best_seconds() {
  local best="" t
  for _ in 1 2 3; do
    t="$(seconds "$@")"
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best="$t"; fi
  done
  echo "$best"
}

mkdir -p "$data"
big="$data/hash-1GiB"
[ "$(stat -c %s "$big" 2> /dev/null || echo 0)" = $((1 << 30)) ] || head -c $((1 << 30)) /dev/urandom > "$big"
cat "$big" > /dev/null
: > "$work/empty"

wine_start="$(best_seconds "$wine_run" "$windows" hash "$(windows_path "$work/empty")")"
wine_hash="$(best_seconds "$wine_run" "$windows" hash "$(windows_path "$big")")"
linux_hash="$(best_seconds "$tavorin" hash "$big")"
b3sum_hash="$(best_seconds b3sum --num-threads 1 "$big")"

# A node of `node_cmd...` serving $work/songs; prints "id address".
start_node() {
  local name="$1"; shift
  mkfifo "$work/$name.in"
  "$@" < "$work/$name.in" > "$work/$name.out" 2> /dev/null &
  pids+=($!)
  exec {hold}> "$work/$name.in"
  for _ in $(seq 300); do [ "$(tr -d '\r' < "$work/$name.out" | grep -c .)" -ge 2 ] && break; sleep 0.1; done
}
line() { sed -n "$2p" "$work/$1.out" | tr -d '\r'; }
hold=""
mkdir "$work/songs"
head -c $((256 << 20)) /dev/urandom > "$work/songs/song.flac"
key_hex() { head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
linux_key="$(key_hex)" windows_key="$(key_hex)"
linux_id="$("$tavorin" fetch --key "$linux_key" --print-id)"
windows_id="$("$wine_run" "$windows" fetch --key "$windows_key" --print-id | tr -d '\r')"
start_node windows-node "$wine_run" "$windows" node --songs "$(windows_path "$work/songs")" --allow "$linux_id"
start_node linux-node "$tavorin" node --songs "$work/songs" --allow "$linux_id" "$windows_id"

fetch_secs() {  # fetch_secs NODE KEY DEST FETCHER...
  local node="$1" key="$2" dest="$3"; shift 3
  seconds "$@" fetch --key "$key" "$(line "$node" 1)" song.flac "$dest" --peer-address "$(line "$node" 2)"
}
w2l="$(fetch_secs windows-node "$linux_key" "$work/w2l.flac" "$tavorin")"
cmp -s "$work/songs/song.flac" "$work/w2l.flac" || { echo "Windows -> Linux: not the same song" >&2; exit 1; }
l2w="$(fetch_secs linux-node "$windows_key" "$(windows_path "$work/l2w.flac")" "$wine_run" "$windows")"
cmp -s "$work/songs/song.flac" "$work/l2w.flac" || { echo "Linux -> Windows: not the same song" >&2; exit 1; }
l2l="$(fetch_secs linux-node "$linux_key" "$work/l2l.flac" "$tavorin")"
cmp -s "$work/songs/song.flac" "$work/l2l.flac" || { echo "Linux -> Linux: not the same song" >&2; exit 1; }

awk -v ws="$wine_start" -v wh="$wine_hash" -v lh="$linux_hash" -v bh="$b3sum_hash" \
    -v w2l="$w2l" -v l2w="$l2w" -v l2l="$l2l" -v gib=$((1 << 30)) -v song=$((256 << 20)) 'BEGIN {
  wine = wh - ws
  printf "hash_file, 1 GiB in the page cache:\n"
  printf "  tavorin.exe under Wine  %7.0f MB/s  (%.2f s, less %.2f s of Wine start-up)\n", gib / 1e6 / wine, wh, ws
  printf "  tavorin on Linux        %7.0f MB/s\n", gib / 1e6 / lh
  printf "  b3sum --num-threads 1   %7.0f MB/s\n", gib / 1e6 / bh
  printf "a 256 MiB song, fetch wall time (Wine start-up included where Wine fetches):\n"
  printf "  Windows node -> Linux   %7.0f MB/s\n", song / 1e6 / w2l
  printf "  Linux node -> Windows   %7.0f MB/s\n", song / 1e6 / l2w
  printf "  Linux node -> Linux     %7.0f MB/s\n", song / 1e6 / l2l
  printf "\nratio hash under Wine / on Linux: %.2f\n", lh / wine
  printf "ratio Windows node -> Linux / Linux -> Linux: %.2f\n", l2l / w2l
  printf "ratio Linux node -> Windows / Linux -> Linux: %.2f\n", l2l / l2w
}'
