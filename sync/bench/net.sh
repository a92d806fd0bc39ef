#!/usr/bin/env bash
# One 1 GiB stream over loopback: this endpoint layer, the ngtcp2 example
# server and client (HTTP/3 over the same QUIC library) moving the same
# gigabyte, TLS 1.3 over TCP (socat with OpenSSL, peers/tls_over_tcp.sh: the
# encrypted peer of the goal) and a plain TCP copy for scale. Prints MB/s and
# CPU seconds per GiB for each, then the ratios. Usage: net.sh BUILD_DIR [BYTES]
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
bytes="${2:-1073741824}"
bench="$build/sync/bench/tavorin-net-bench"
[ -x "$bench" ] || bench="$(find "$build" -name tavorin-net-bench -type f -perm -u+x | head -n1)"
[ -x "$bench" ] || { echo "tavorin-net-bench is not built" >&2; exit 1; }

work="$(mktemp -d)"
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# "<bytes> <seconds> <cpu seconds>" -> "<MB/s> <cpu s per GiB>"
figures() { awk -v gib=1073741824 '{ printf "%.0f %.2f\n", $1 / $2 / 1e6, $3 * gib / $1 }'; }

ours="$("$bench" quic "$bytes" | figures)"
tcp="$("$bench" tcp "$bytes" | figures)"
tls="$(bash "$here/peers/tls_over_tcp.sh" "$bytes" | figures)"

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

printf '%-34s %10s %16s\n' "1 GiB over loopback" "MB/s" "CPU s per GiB"
printf '%-34s %10s %16s\n' "tavorin endpoint layer" $ours
printf '%-34s %10s %16s\n' "ngtcp2 examples (gtlsserver/client)" $peer
printf '%-34s %10s %16s\n' "TLS over TCP (socat, OpenSSL)" $tls
printf '%-34s %10s %16s\n' "plain TCP copy, 1 MiB blocks" $tcp
read -r our_mbps our_cpu <<<"$ours"
read -r tcp_mbps _ <<<"$tcp"
read -r tls_mbps tls_cpu <<<"$tls"
if [ "$peer" != "n/a" ]; then
  read -r peer_mbps peer_cpu <<<"$peer"
  awk -v a="$our_mbps" -v b="$peer_mbps" -v c="$our_cpu" -v d="$peer_cpu" \
    'BEGIN { printf "ratio to the ngtcp2 examples: throughput %.2fx (goal 1.5x), CPU per GiB %.2fx\n", a / b, c / d }'
fi
awk -v a="$our_mbps" -v b="$tcp_mbps" 'BEGIN { printf "ratio to the TCP copy: throughput %.2fx (goal 0.3x)\n", a / b }'
awk -v a="$our_mbps" -v b="$tls_mbps" -v c="$our_cpu" -v d="$tls_cpu" \
  'BEGIN { printf "ratio to TLS over TCP: throughput %.2fx (goal 1.0x), CPU per GiB %.2fx (goal: ours <= 2.5 s)\n", a / b, c / d }'
