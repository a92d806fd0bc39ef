#!/usr/bin/env bash
# The directory on real DNS: an authoritative server (BIND's named, on
# loopback with a private configuration and TSIG key) holds the zone, a local
# tavorin-relay publishes its clients' signed records into it by DNS UPDATE
# and answers no DNS itself, and two sync nodes that know only each other's id
# find each other by asking named.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:?build dir}" && pwd)"
. "$top/scripts/lib/wait_for_line.sh"
relay="$build/sync/relay/tavorin-relay"
demo="$build/sync/relay/relay_demo"
named="$(command -v named || echo /usr/sbin/named)"
if [ ! -x "$named" ]; then
  echo "named (Debian package bind9) is not installed; scripts/deps.sh installs it"
  exit 1
fi
work="$(mktemp -d)"
relay_pid=""
named_pid=""
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2> /dev/null && wait "$relay_pid" 2> /dev/null || true
  [ -n "$named_pid" ] && kill "$named_pid" 2> /dev/null && wait "$named_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A port free for TCP and UDP on loopback.
port="$(python3 -c '
import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p)); print(p); break
    except OSError: pass
    finally: u.close(); t.close()
')"
secret="$(head -c 32 /dev/urandom | base64)"
umask 077
cat > "$work/key.conf" << KEY
key "tavorin-relay" {
  algorithm hmac-sha256;
  secret "$secret";
};
KEY
cat > "$work/dns.demo.zone" << 'ZONE'
$TTL 30
@ IN SOA ns.dns.demo. hostmaster.dns.demo. 1 60 60 3600 30
@ IN NS ns.dns.demo.
ns IN A 127.0.0.1
ZONE
cat > "$work/named.conf" << CONF
include "$work/key.conf";
options {
  directory "$work";
  pid-file "$work/named.pid";
  session-keyfile "$work/session.key";
  listen-on port $port { 127.0.0.1; };
  listen-on-v6 { none; };
  recursion no;
  notify no;
  dnssec-validation no;
};
controls { };
zone "dns.demo" {
  type primary;
  file "$work/dns.demo.zone";
  update-policy { grant tavorin-relay zonesub TXT; };
};
CONF

echo "\$ named -g -n 1 -c named.conf      # zone dns.demo on 127.0.0.1:$port, TXT updates signed by key tavorin-relay"
"$named" -g -n 1 -c "$work/named.conf" > "$work/named.log" 2>&1 &
named_pid=$!
wait_for_line "$work/named.log" 'running' 5 || true

echo "\$ tavorin-relay --plain --listen 127.0.0.1:0 --dns-update 127.0.0.1:$port --dns-update-zone dns.demo --tsig-key-file key.conf"
"$relay" --plain --listen 127.0.0.1:0 --dns-update "127.0.0.1:$port" --dns-update-zone dns.demo \
  --tsig-key-file "$work/key.conf" > "$work/ports" 2> "$work/log" &
relay_pid=$!
wait_for_line "$work/ports" '^tcp ' 5 || true
cat "$work/ports"
tcp="$(awk '$1 == "tcp" { print $2; exit }' "$work/ports")"

# The look-ups of the second round go to named, not to the relay.
"$demo" "tcp://$tcp" "127.0.0.1:$port" dns.demo

echo
echo "relay log:"
sed 's/^/  /' "$work/log"
echo "named's updates of the zone:"
grep -o "key tavorin-relay: updating zone.*TXT" "$work/named.log" | sed -E "s/^key (tavorin-relay): updating zone '([^']*)': /\\2 by key \\1: /; s/^/  /"
