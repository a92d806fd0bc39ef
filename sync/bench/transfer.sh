#!/usr/bin/env bash
# fetch_song of a 1 GiB song between two nodes on loopback (lossy_link_node
# answering, `tavorin fetch` downloading through the loaded library),
# against the endpoint layer's raw stream benchmark, the same raw stream with
# the receiver writing the bytes to a file and syncing it (the file work of a
# download, without its hashing), TLS over TCP (socat with OpenSSL) and a
# plain TCP copy (tavorin-net-bench; socat for the copy when that is not
# built), all in this run. Prints MB/s, CPU seconds per GiB of both sides
# together (and each side's share), and the peak resident memory of both
# nodes for a 256 MiB and a 1 GiB song: memory must not grow with the song
# (it is streamed through one 256 KiB buffer), so the two peaks are printed
# side by side. Goals: at least 0.55 of the raw stream's throughput,
# at most 6 CPU s/GiB. A fetch's time ends when `tavorin fetch` reports the
# song verified, as the raw stream's ends with its last byte synced: the
# process's own shutdown of its node afterwards (about a second here, its
# relay client's stop) is printed apart.
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
. "$(dirname "$0")/../../scripts/lib/local_node.sh"
here="$(cd "$(dirname "$0")" && pwd)"
tavorin="$build/tools/cli/tavorin"
work="$(mktemp -d)"
node_pid=""
cleanup() {
  [ -n "$node_pid" ] && kill "$node_pid" 2> /dev/null && wait "$node_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ticks="$(getconf CLK_TCK)"
mkdir "$work/songs"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/songs/big.flac"
head -c $((256 * 1024 * 1024)) "$work/songs/big.flac" > "$work/songs/quarter.flac"

# CPU seconds a running process has used so far.
cpu_of() { awk -v t="$ticks" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }

"$build/sync/tests/lossy_link_node" "$work/songs" > "$work/node.out" 2>&1 &
node_pid=$!
read_node_address "$work/node.out"

# fetch SONG: prints "seconds cpu_seconds fetcher_peak_kib fetcher_cpu
# node_cpu process_seconds" for one download. The seconds run from the
# start of `tavorin fetch` until it prints that the song is verified (its
# node's start and connection included); the process then shuts its node
# down, which process_seconds includes as well. The CPU is the whole
# process's.
fetch() {
  rm -f "$work/fetched" "$work/fetched.partial" "$work/fetched.partial.hash" "$work/verified_at"
  local before after start
  before="$(cpu_of "$node_pid")"
  start="$(date +%s.%N)"
  # Line-buffered, so that the verified line comes when it is printed.
  /usr/bin/time -o "$work/time" -f "%e %U %S %M" stdbuf -oL "$tavorin" fetch "$id" "$1" "$work/fetched" \
    --peer-address "$peer" 2> "$work/fetch.err" |
    { read -r _ && date +%s.%N > "$work/verified_at"; cat > /dev/null; } || { cat "$work/fetch.err"; exit 1; }
  after="$(cpu_of "$node_pid")"
  cmp -s "$work/songs/$1" "$work/fetched" || { echo "the copy differs"; exit 1; }
  read -r elapsed user system peak < "$work/time"
  read -r verified < "$work/verified_at"
  awk -v e="$elapsed" -v u="$user" -v s="$system" -v b="$before" -v a="$after" -v p="$peak" \
    -v t0="$start" -v t1="$verified" \
    'BEGIN { printf "%.3f %.3f %s %.3f %.3f %s\n", t1 - t0, u + s + a - b, p, u + s, a - b, e }'
}

read -r q_seconds q_cpu q_fetch_peak _ _ <<< "$(fetch quarter.flac)"
q_node_peak="$(awk '/VmHWM/ { print $2 }' "/proc/$node_pid/status")"
best_seconds=""
for _ in 1 2; do
  read -r seconds cpu fetch_peak fetcher_cpu answer_cpu process_seconds <<< "$(fetch big.flac)"
  if [ -z "$best_seconds" ] || awk -v a="$seconds" -v b="$best_seconds" 'BEGIN { exit !(a < b) }'; then
    best_seconds="$seconds"; best_cpu="$cpu"; best_split="$fetcher_cpu $answer_cpu"; best_process="$process_seconds"
  fi
done
node_peak="$(awk '/VmHWM/ { print $2 }' "/proc/$node_pid/status")"

mbs() { awk -v s="$1" 'BEGIN { printf "%.0f", 1073.741824 / s }'; }
fetch_mbs="$(mbs "$best_seconds")"
printf "%-40s %6s MB/s  %6s CPU s/GiB\n" "fetch_song, 1 GiB, loopback" "$fetch_mbs" "$best_cpu"
read -r split_fetcher split_answer <<< "$best_split"
printf "%-40s fetching node %s s, answering node %s s\n" "  of which" "$split_fetcher" "$split_answer"
printf "%-40s %6s MB/s  (%s s, the node's shutdown included)\n" "  the whole tavorin fetch process" \
  "$(mbs "$best_process")" "$best_process"

# The endpoint layer's own benchmark program: one raw stream between two
# endpoints, and a plain TCP copy in 1 MiB blocks; each prints "bytes
# seconds cpu_seconds".
raw="$build/sync/bench/tavorin-net-bench"
peer_line() {
  awk -v label="$1" '{ printf "%-40s %6.0f MB/s  %6.3f CPU s/GiB\n", label, $1 / $2 / 1e6, $3 * 1073741824 / $1 }'
}
raw_mbs=""
if [ -x "$raw" ]; then
  read -r raw_bytes raw_seconds raw_cpu <<< "$("$raw" quic 1073741824)"
  raw_mbs="$(awk -v b="$raw_bytes" -v s="$raw_seconds" 'BEGIN { printf "%.0f", b / s / 1e6 }')"
  echo "$raw_bytes $raw_seconds $raw_cpu" | peer_line "raw stream of the endpoint layer"
  read -r file_bytes file_seconds file_cpu <<< "$("$raw" quic 1073741824 "$work/raw-copy")"
  rm -f "$work/raw-copy"
  file_mbs="$(awk -v b="$file_bytes" -v s="$file_seconds" 'BEGIN { printf "%.0f", b / s / 1e6 }')"
  echo "$file_bytes $file_seconds $file_cpu" | peer_line "raw stream written to a file, fsync"
  read -r tcp_bytes tcp_seconds tcp_cpu <<< "$("$raw" tcp 1073741824)"
  tcp_mbs="$(awk -v b="$tcp_bytes" -v s="$tcp_seconds" 'BEGIN { printf "%.0f", b / s / 1e6 }')"
  echo "$tcp_bytes $tcp_seconds $tcp_cpu" | peer_line "plain TCP copy, 1 MiB blocks"
else
  echo "raw stream of the endpoint layer: tavorin-net-bench is not built"
  tcp_port=$((20000 + $$ % 20000))
  socat -u -b 1048576 "TCP-LISTEN:$tcp_port,reuseaddr" "OPEN:$work/tcp_copy,creat,trunc" &
  listener=$!
  sleep 0.3
  tcp_start=$(date +%s.%N)
  socat -u -b 1048576 "FILE:$work/songs/big.flac" "TCP:127.0.0.1:$tcp_port"
  wait "$listener"
  tcp_end=$(date +%s.%N)
  tcp_mbs="$(awk -v a="$tcp_start" -v b="$tcp_end" 'BEGIN { printf "%.0f", 1073.741824 / (b - a) }')"
  printf "%-40s %6s MB/s\n" "plain TCP copy (socat, 1 MiB blocks)" "$tcp_mbs"
fi
read -r tls_bytes tls_seconds tls_cpu <<< "$(bash "$here/peers/tls_over_tcp.sh" 1073741824)"
tls_mbs="$(awk -v b="$tls_bytes" -v s="$tls_seconds" 'BEGIN { printf "%.0f", b / s / 1e6 }')"
echo "$tls_bytes $tls_seconds $tls_cpu" | peer_line "TLS over TCP (socat, OpenSSL)"
printf "peak resident memory, 256 MiB song: answering node %s KiB, fetching node %s KiB\n" "$q_node_peak" "$q_fetch_peak"
printf "peak resident memory, 1 GiB song:   answering node %s KiB, fetching node %s KiB\n" "$node_peak" "$fetch_peak"
if [ -n "$raw_mbs" ]; then
  awk -v f="$fetch_mbs" -v r="$raw_mbs" -v w="$file_mbs" 'BEGIN {
    printf "ratio fetch_song / raw stream:                %.2f (goal >= 0.55)\n", f / r
    printf "ratio fetch_song / raw stream written to file: %.2f\n", f / w
  }'
fi
awk -v f="$fetch_mbs" -v t="$tls_mbs" -v c="$tcp_mbs" 'BEGIN {
  printf "ratio fetch_song / TLS over TCP:               %.2f\n", f / t
  printf "ratio fetch_song / TCP copy:                   %.2f\n", f / c
}'
awk -v c="$best_cpu" 'BEGIN { printf "fetch_song CPU per GiB: %.2f s (goal <= 6)\n", c }'
