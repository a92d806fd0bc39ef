#!/usr/bin/env bash
# The service link against plain local TCP, measured in the same run:
#  - throughput: 1 GiB from a service to a local client, through a tunnel
#    (tavorin serve-echo --send, tavorin tunnel, QUIC over loopback) against
#    the same bytes over one plain local TCP connection and over TLS 1.3 on
#    local TCP (socat with OpenSSL, peers/tls_over_tcp.sh: the encrypted peer
#    of the goal);
#  - latency: the round trip of a 1-byte echo through a tunnel against a
#    plain local TCP echo.
# The client is the same small program for the tunnel and plain TCP
# (tavorin-tunnel-probe).
# BYTES and ROUND_TRIPS override the sizes.
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
tavorin="$build/tools/cli/tavorin"
probe="$build/sync/bench/tavorin-tunnel-probe"
bytes="${BYTES:-1073741824}"
round_trips="${ROUND_TRIPS:-5000}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_lines() {
  for _ in $(seq 200); do
    [ -s "$1" ] && [ "$(wc -l < "$1")" -ge "$2" ] && return 0
    sleep 0.05
  done
  echo "timed out waiting for $1" >&2
  return 1
}

# Background processes are started in this shell (never inside $(...)), so
# that cleanup can stop them.

# Starts the sample service (extra arguments for serve-echo) and a tunnel to it;
# the tunnel's local port ends up in $work/$name.port.
start_tunnel() {
  local name="$1"
  shift
  "$tavorin" serve-echo "$@" > "$work/$name.service" &
  pids+=($!)
  wait_lines "$work/$name.service" 2
  "$tavorin" tunnel "$(sed -n 1p "$work/$name.service")" \
    --service-address "$(sed -n 2p "$work/$name.service")" > "$work/$name.port" 2> /dev/null &
  pids+=($!)
  wait_lines "$work/$name.port" 1
}

# Starts a probe server (its arguments); its port ends up in $work/$name.port.
start_plain() {
  local name="$1"
  shift
  "$probe" "$@" > "$work/$name.port" &
  pids+=($!)
  wait_lines "$work/$name.port" 1
}

port() { cat "$work/$1.port"; }

# CPU seconds (user and system) a process has used so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
mbps() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / s / 1e6 }'; }

echo "throughput: $bytes bytes from the service to the local client"
start_plain tcp-send send-server "$bytes"
start_tunnel send --send "$bytes"
service_pid="${pids[-2]}"
tunnel_pid="${pids[-1]}"
read -r got_tcp secs_tcp < <("$probe" drain "$(port tcp-send)")
service_cpu="$(cpu_of "$service_pid")"
tunnel_cpu="$(cpu_of "$tunnel_pid")"
read -r got_tun secs_tun < <("$probe" drain "$(port send)")
service_cpu="$(awk -v a="$(cpu_of "$service_pid")" -v b="$service_cpu" 'BEGIN { print a - b }')"
tunnel_cpu="$(awk -v a="$(cpu_of "$tunnel_pid")" -v b="$tunnel_cpu" 'BEGIN { print a - b }')"
[ "$got_tcp" = "$bytes" ] || { echo "plain TCP delivered $got_tcp bytes" >&2; exit 1; }
[ "$got_tun" = "$bytes" ] || { echo "the tunnel delivered $got_tun bytes" >&2; exit 1; }
read -r _ secs_tls cpu_tls < <(bash "$here/peers/tls_over_tcp.sh" "$bytes")
tcp_rate="$(mbps "$bytes" "$secs_tcp")"
tls_rate="$(mbps "$bytes" "$secs_tls")"
tun_rate="$(mbps "$bytes" "$secs_tun")"
printf '  plain local TCP: %8.3f s  %9s MB/s\n' "$secs_tcp" "$tcp_rate"
printf '  TLS over TCP:    %8.3f s  %9s MB/s\n' "$secs_tls" "$tls_rate"
printf '  through tunnel:  %8.3f s  %9s MB/s\n' "$secs_tun" "$tun_rate"
per_gib() { awk -v c="$1" -v n="$bytes" 'BEGIN { printf "%.2f", c * 1073741824 / n }'; }
echo "  CPU s per GiB: tunnel $(per_gib "$tunnel_cpu"), service $(per_gib "$service_cpu");" \
  "TLS over TCP, both sides $(per_gib "$cpu_tls")"

echo "latency: $round_trips round trips of a 1-byte echo"
start_plain tcp-echo echo-server
start_tunnel echo
rtt_tcp="$("$probe" rtt "$(port tcp-echo)" "$round_trips")"
rtt_tun="$("$probe" rtt "$(port echo)" "$round_trips")"
printf '  plain local TCP: %9s us per round trip\n' "$rtt_tcp"
printf '  through tunnel:  %9s us per round trip\n' "$rtt_tun"

echo "ratios:"
echo "  throughput tunnel / TLS over TCP: $(ratio "$tun_rate" "$tls_rate") (goal >= 0.6)"
echo "  throughput tunnel / plain TCP:    $(ratio "$tun_rate" "$tcp_rate")"
echo "  round trip tunnel / plain TCP:    $(ratio "$rtt_tun" "$rtt_tcp") (goal <= 3)"
