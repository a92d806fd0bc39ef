#!/usr/bin/env bash
# One 1 GiB stream over loopback: this endpoint layer, the ngtcp2 example
# server and client (HTTP/3 over the same QUIC library) moving the same
# gigabyte, TLS 1.3 over TCP (socat with OpenSSL, peers/tls_over_tcp.sh: the
# encrypted peer of the goal) and a plain TCP copy for scale. Prints MB/s and
# CPU seconds per GiB for each, then the ratios.
#
# This machine's speed swings by a third within seconds (other work, and the
# virtual CPUs' hosts), so ours and TLS over TCP run ROUNDS times in turn
# (default 3) and the figures are ranges, with the ratio taken within each
# round. OLD=BUILD_DIR adds another build's stream to every round, measured
# between ours and the peer (a change against the tree before it).
# Usage: [ROUNDS=N] [OLD=BUILD_DIR] net.sh BUILD_DIR [BYTES]
set -euo pipefail
find_bench() {
  local build="$1" bench="$1/sync/bench/tavorin-net-bench"
  [ -x "$bench" ] || bench="$(find "$build" -name tavorin-net-bench -type f -perm -u+x | head -n1)"
  [ -x "$bench" ] || { echo "tavorin-net-bench is not built in $build" >&2; exit 1; }
  echo "$bench"
}
build="$(cd "${1:?build directory}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
bytes="${2:-1073741824}"
rounds="${ROUNDS:-3}"
bench="$(find_bench "$build")"
old_bench=""
[ -n "${OLD:-}" ] && old_bench="$(find_bench "$(cd "$OLD" && pwd)")"

work="$(mktemp -d)"
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# "<bytes> <seconds> <cpu seconds>" -> "<MB/s> <cpu s per GiB>"
figures() { awk -v gib=1073741824 '{ printf "%.0f %.2f\n", $1 / $2 / 1e6, $3 * gib / $1 }'; }

# "<bytes> <seconds> <cpu> <sender cpu> <receiver cpu>" -> "<MB/s> <cpu> <sender> <receiver>" per GiB
stream_figures() {
  awk -v gib=1073741824 '{ printf "%.0f %.2f", $1 / $2 / 1e6, $3 * gib / $1
    if (NF >= 5) printf " %.2f %.2f\n", $4 * gib / $1, $5 * gib / $1; else print " - -" }'
}

printf '%-7s %-24s %8s %14s %22s\n' "round" "" "MB/s" "CPU s per GiB" "sender / receiver s"
: > "$work/ours"; : > "$work/old"; : > "$work/tls"
# One stream of a build: its figures go to FILE and to the round's line.
stream() { # BENCH FILE ROUND LABEL
  "$1" quic "$bytes" | stream_figures >> "$2"
  printf '%-7s %-24s %8s %14s %15s / %s\n' "$3" "$4" $(tail -n1 "$2")
}
for round in $(seq "$rounds"); do
  # The two builds take turns going first, so neither always finds the
  # machine as the other left it.
  if [ -n "$old_bench" ] && [ $((round % 2)) -eq 0 ]; then
    stream "$old_bench" "$work/old" "$round" "the same, OLD build"
    stream "$bench" "$work/ours" "$round" "tavorin endpoint layer"
  else
    stream "$bench" "$work/ours" "$round" "tavorin endpoint layer"
    [ -n "$old_bench" ] && stream "$old_bench" "$work/old" "$round" "the same, OLD build"
  fi
  bash "$here/peers/tls_over_tcp.sh" "$bytes" | figures >> "$work/tls"
  printf '%-7s %-24s %8s %14s\n' "$round" "TLS over TCP" $(tail -n1 "$work/tls")
done
tcp="$("$bench" tcp "$bytes" | figures)"

# A column's range over the rounds: "low to high".
range() { sort -n "$1" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s to %s", lo, hi }'; }
column() { awk -v c="$2" '{ print $c }' "$1" > "$work/column"; range "$work/column"; }
# The range of a ratio of two columns taken within each round.
ratio_range() {
  paste "$1" "$3" | awk -v a="$2" -v b="$(( $4 + $(head -n1 "$1" | wc -w) ))" '{ printf "%.2f\n", $a / $b }' > "$work/column"
  range "$work/column"
}
ours="$(sort -n "$work/ours" | awk -v n="$rounds" 'NR == int((n + 1) / 2)')"

peer="n/a"
if command -v gtlsserver >/dev/null && command -v gtlsclient >/dev/null; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  mkdir "$work/www"
  head -c "$bytes" /dev/zero > "$work/www/blob"
  port=$((20000 + RANDOM % 20000))
  gtlsserver -q -d "$work/www" 127.0.0.1 "$port" "$work/key.pem" "$work/cert.pem" >/dev/null 2>&1 &
  server_pid=$!
  sleep 0.5
  ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
  hz="$(getconf CLK_TCK)"
  before="$(ticks "$server_pid")"
  start="$(date +%s.%N)"
  client_cpu="$( { /usr/bin/time -f "%U %S" gtlsclient -q --exit-on-all-streams-close 127.0.0.1 "$port" \
    "https://127.0.0.1:$port/blob" >/dev/null 2>/dev/null; } 2>&1 | tail -n1)"
  end="$(date +%s.%N)"
  after="$(ticks "$server_pid")"
  peer="$(awk -v b="$bytes" -v s="$start" -v e="$end" -v c="$client_cpu" -v t0="$before" -v t1="$after" -v hz="$hz" \
    'BEGIN { split(c, u, " "); cpu = u[1] + u[2] + (t1 - t0) / hz; printf "%d %.3f %.3f\n", b, e - s, cpu }' | figures)"
fi

echo
printf '%-34s %18s %22s\n' "1 GiB over loopback, $rounds rounds" "MB/s" "CPU s per GiB"
printf '%-34s %18s %22s\n' "tavorin endpoint layer" "$(column "$work/ours" 1)" "$(column "$work/ours" 2)"
printf '%-34s %18s %22s\n' "  its sender / its receiver" "" "$(column "$work/ours" 3) / $(column "$work/ours" 4)"
if [ -n "$old_bench" ]; then
  printf '%-34s %18s %22s\n' "the same, OLD build" "$(column "$work/old" 1)" "$(column "$work/old" 2)"
  printf '%-34s %18s %22s\n' "  its sender / its receiver" "" "$(column "$work/old" 3) / $(column "$work/old" 4)"
fi
printf '%-34s %18s %22s\n' "TLS over TCP (socat, OpenSSL)" "$(column "$work/tls" 1)" "$(column "$work/tls" 2)"
printf '%-34s %18s %22s\n' "ngtcp2 examples (gtlsserver/client)" $peer
printf '%-34s %18s %22s\n' "plain TCP copy, 1 MiB blocks" $tcp
read -r our_mbps our_cpu _ <<<"$ours"
read -r tcp_mbps _ <<<"$tcp"
if [ "$peer" != "n/a" ]; then
  read -r peer_mbps peer_cpu <<<"$peer"
  awk -v a="$our_mbps" -v b="$peer_mbps" -v c="$our_cpu" -v d="$peer_cpu" \
    'BEGIN { printf "ratio to the ngtcp2 examples (our median round): throughput %.2fx (goal 1.5x), CPU per GiB %.2fx\n", a / b, c / d }'
fi
awk -v a="$our_mbps" -v b="$tcp_mbps" \
  'BEGIN { printf "ratio to the TCP copy (our median round): throughput %.2fx (goal 0.3x)\n", a / b }'
if [ -n "$old_bench" ]; then
  echo "ratio to the OLD build, within each round: throughput $(ratio_range "$work/ours" 1 "$work/old" 1)," \
    "CPU per GiB $(ratio_range "$work/ours" 2 "$work/old" 2)"
fi
echo "ratio to TLS over TCP, within each round: throughput $(ratio_range "$work/ours" 1 "$work/tls" 1) (goal 1.0x)," \
  "CPU per GiB $(ratio_range "$work/ours" 2 "$work/tls" 2) (goal: ours <= 2.5 s: $(column "$work/ours" 2))"
