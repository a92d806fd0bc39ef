#!/usr/bin/env bash
# A local tavorin-relay on loopback (plain TCP, DNS on a free port), and two
# sync nodes that know only each other's id finding each other through it:
# once through the relay alone, once through the signed address record the
# relay serves over DNS, which leads them to the direct path.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:?build dir}" && pwd)"
. "$top/scripts/lib/wait_for_line.sh"
relay="$build/sync/relay/tavorin-relay"
demo="$build/sync/relay/relay_demo"
work="$(mktemp -d)"
relay_pid=""
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2> /dev/null && wait "$relay_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "\$ tavorin-relay --plain --listen 127.0.0.1:0 --dns-origin relay.demo --dns-port 0"
"$relay" --plain --listen 127.0.0.1:0 --dns-origin relay.demo --dns-port 0 > "$work/ports" 2> "$work/log" &
relay_pid=$!
wait_for_line "$work/ports" '^dns ' 5 || true
cat "$work/ports"
tcp="$(awk '$1 == "tcp" { print $2; exit }' "$work/ports")"
dns="$(awk '$1 == "dns" { print $2; exit }' "$work/ports")"

"$demo" "tcp://$tcp" "$dns" relay.demo

echo
echo "relay log:"
sed 's/^/  /' "$work/log"
