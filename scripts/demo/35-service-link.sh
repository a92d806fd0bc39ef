#!/usr/bin/env bash
# The service link: the sample service on the peer network (tavorin serve-echo),
# a ServiceLink opened through the loaded sync library (tavorin tunnel) that
# gives a local TCP port for it, and an ordinary TCP client (socat) sending a
# line through that port and reading the echo.
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
tavorin="$build/tools/cli/tavorin"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until file $1 has at least $2 lines.
wait_lines() {
  for _ in $(seq 100); do
    [ "$(wc -l < "$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  echo "timed out waiting for $1" >&2
  return 1
}

echo "\$ tavorin serve-echo &"
"$tavorin" serve-echo > "$work/service" &
pids+=($!)
wait_lines "$work/service" 2
id="$(sed -n 1p "$work/service")"
address="$(sed -n 2p "$work/service")"
echo "service id:      $id"
echo "service address: $address"

echo "\$ tavorin tunnel $id --service-address '<address>' &"
"$tavorin" tunnel "$id" --service-address "$address" > "$work/port" 2> "$work/tunnel.err" &
pids+=($!)
wait_lines "$work/port" 1
port="$(cat "$work/port")"
cat "$work/tunnel.err"
echo "local port:      $port"

line="a line through the peer network"
echo "\$ echo '$line' | socat - TCP:127.0.0.1:$port"
reply="$(printf '%s\n' "$line" | socat -t 5 - "TCP:127.0.0.1:$port")"
echo "$reply"
[ "$reply" = "$line" ] || { echo "the echo differs" >&2; exit 1; }
echo "(the service echoed the line back through the tunnel)"
