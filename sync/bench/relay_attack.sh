#!/usr/bin/env bash
# tavorin-relay against a stranger with fresh keys (`tavorin-relay-attack`),
# started under a soft file limit of 1,024 as a default account gives it:
#   - Pings never read: 64 KiB Pings for PING_SECONDS (5), which the relay
#     reads and does not answer, then 8-byte ones for DROP_SECONDS (40), past
#     the relay's 30 s limit for a client that reads nothing; the relay's
#     resident memory idle and at its peak
#   - clients: CLIENTS (10,000) logins, each with its own key, held at once;
#     how many the relay admits; then 1,000 at a relay whose hard limit is
#     1,024 too, which refuses those it has no descriptors for at once
#   - DNS: one query without EDNS and one with, for records of 3 and of 60
#     addresses, each from a fresh source; each answer's size against its
#     query's (the amplification factor)
# Each figure is printed beside the idle relay's, measured in the same run.
# Usage: sync/bench/relay_attack.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
relay="$build/sync/relay/tavorin-relay"
attack="$build/sync/relay/tavorin-relay-attack"
ping_seconds="${PING_SECONDS:-5}"
drop_seconds="${DROP_SECONDS:-40}"
clients="${CLIENTS:-10000}"
work="$(mktemp -d)"
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2> /dev/null || true; wait "$relay_pid" 2> /dev/null || true; fi
  [ -n "${KEEP_LOG:-}" ] && cp "$work/log" "$KEEP_LOG"
  rm -rf "$work"
}
trap cleanup EXIT

(ulimit -Sn 1024 && exec "$relay" --plain --listen 127.0.0.1:0 --dns-origin relay.bench --dns-port 0) \
  > "$work/ports" 2> "$work/log" &
relay_pid=$!
for _ in $(seq 100); do [ "$(wc -l < "$work/ports")" -ge 2 ] && break; sleep 0.05; done
port="$(sed -n 's/^tcp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/ports")"
dns_port="$(sed -n 's/^dns 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/ports")"
rss() { awk '/VmRSS/ { print $2 }' "/proc/$relay_pid/status"; }
files="$(awk '/Max open files/ { print $4 " soft, " $5 " hard" }' "/proc/$relay_pid/limits")"
idle="$(rss)"

# Runs the attack in the background, keeping the relay's peak memory.
peak_during() {
  "$attack" "$@" > "$work/attack.out" &
  local pid=$! peak="$idle" now
  while kill -0 "$pid" 2> /dev/null; do
    now="$(rss)"
    [ "$now" -gt "$peak" ] && peak="$now"
    sleep 0.05
  done
  wait "$pid"
  echo "$peak"
}

echo "relay started with a soft file limit of 1024; running with $files open files"
echo "relay resident memory idle: $((idle / 1024)) MiB"
for phase in "65536 $ping_seconds" "8 $drop_seconds"; do
  read -r size phase_seconds <<< "$phase"
  peak="$(peak_during pings "$port" "$phase_seconds" "$size")"
  echo "Ping flood, $size-byte Pings never read: $(cat "$work/attack.out"); relay peak $((peak / 1024)) MiB ($(( (peak - idle) / 1024 )) MiB above idle)"
done
peak="$(peak_during clients "$port" "$clients")"
echo "clients: $(cat "$work/attack.out"); relay peak $((peak / 1024)) MiB"
"$attack" dns "$port" "$dns_port" relay.bench

(ulimit -n 1024 && exec "$relay" --plain --listen 127.0.0.1:0) > "$work/ports2" 2> "$work/log2" &
tight_pid=$!
for _ in $(seq 100); do [ -s "$work/ports2" ] && break; sleep 0.05; done
tight_port="$(sed -n 's/^tcp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/ports2")"
echo "clients at a relay with a hard file limit of 1024: $("$attack" clients "$tight_port" 1000)"
kill "$tight_pid"; wait "$tight_pid" 2> /dev/null || true
awk -v p="$peak" -v i="$idle" 'BEGIN { printf "ratio (relay peak with %s clients / idle): %.2f\n", "'"$clients"'", p / i }'
