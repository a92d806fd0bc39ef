#!/usr/bin/env bash
# Two home networks behind NAT routers and a public network with relays and an
# authoritative DNS server (named), in network namespaces of their own; runs
# COMMAND in the first home network.
#
#   nat_topology.sh RELAY_BINARY COMMAND [ARGS...]
#
#   home1 192.168.1.2 -- router1 (wan 203.0.113.21) --+
#                                                      +-- public 203.0.113.0/24
#   home2 192.168.2.2 -- router2 (wan 203.0.113.22) --+   relays, named
#
# RELAY_ADDRS (default "203.0.113.10 203.0.113.11") lists the relays'
# addresses, one relay each (TLS on port 4443, mapping probes on 3478). The
# directory is named on 203.0.113.53 port 5353, holding the zone nat.test,
# into which every relay publishes its clients' records by DNS UPDATE signed
# with one TSIG key; the relays answer no DNS themselves. The routers start in
# cone mode (nat_router.sh). COMMAND sees, as environment variables:
#   TAVORIN_NAT_HOME1, _HOME2, _ROUTER1, _ROUTER2, _PUBLIC  pids to nsenter -n
#   TAVORIN_NAT_ROUTER_SCRIPT   nat_router.sh, to change a router's mode
#   TAVORIN_NAT_RELAY_URLS      the relays' URLs, space-separated
#   TAVORIN_NAT_RELAY_LOGS      the relays' logs, in the same order
#   TAVORIN_NAT_RELAY_CA        the certificate the relays show
#   TAVORIN_NAT_DNS, TAVORIN_NAT_DNS_ORIGIN   the directory
# Every port is fixed: nothing here shares a network with anything else.
# Exits 77 (skipped) where network namespaces cannot be made or named is not
# installed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../../../../../scripts/lib/wait_for_line.sh"
relay="${1:?relay binary}"
shift

skip() {
  echo "nat_topology.sh: skipped: $*" >&2
  exit 77
}

named_program() {
  local dir
  for dir in /usr/sbin /usr/local/sbin /sbin; do
    [ -x "$dir/named" ] && { echo "$dir/named"; return 0; }
  done
  return 1
}

if [ -z "${TAVORIN_NAT_OUTER:-}" ]; then
  for tool in unshare nsenter nft ip openssl; do
    command -v "$tool" > /dev/null 2>&1 || skip "$tool is not installed"
  done
  named_program > /dev/null || skip "named (Debian package bind9) is not installed"
  # A namespace of our own for everything, as root or in a user namespace.
  for how in "--net" "-rn"; do
    if unshare $how sh -c 'ip link add t0 type veth peer name t1 && nft list tables' > /dev/null 2>&1; then
      TAVORIN_NAT_OUTER=1 exec unshare $how "$0" "$relay" "$@"
    fi
  done
  skip "network namespaces are not allowed here (unshare --net and unshare -rn both failed)"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A namespace is a sleeping process in it; it goes when the process does.
# Sets ns_pid.
new_namespace() {
  unshare --net sleep 100000 < /dev/null > /dev/null 2>&1 &
  local pid=$!
  pids+=("$pid")
  local ours
  ours="$(readlink /proc/self/ns/net)"
  for _ in $(seq 200); do
    [ "$(readlink "/proc/$pid/ns/net" 2> /dev/null)" != "$ours" ] && break
    sleep 0.01
  done
  ns_pid="$pid"
}
in_ns() {
  local pid="$1"
  shift
  nsenter -t "$pid" -n "$@"
}

new_namespace
public="$ns_pid"
in_ns "$public" ip link set lo up
in_ns "$public" ip link add br0 type bridge
in_ns "$public" ip link set br0 up
in_ns "$public" ip addr add 203.0.113.1/24 dev br0
read -r -a relay_addrs <<< "${RELAY_ADDRS:-203.0.113.10 203.0.113.11}"
dns_addr=203.0.113.53
for addr in "${relay_addrs[@]}" "$dns_addr"; do in_ns "$public" ip addr add "$addr/24" dev br0; done

declare -A home router
for i in 1 2; do
  new_namespace
  router[$i]="$ns_pid"
  new_namespace
  home[$i]="$ns_pid"
  ip link add "wan$i" type veth peer name "port$i"
  ip link set "wan$i" netns "${router[$i]}"
  ip link set "port$i" netns "$public"
  in_ns "$public" ip link set "port$i" master br0 up
  ip link add "lan$i" type veth peer name "eth$i"
  ip link set "lan$i" netns "${router[$i]}"
  ip link set "eth$i" netns "${home[$i]}"
  in_ns "${router[$i]}" sh -c "
    ip link set lo up && ip link set wan$i name wan && ip link set lan$i name lan &&
    ip addr add 203.0.113.2$i/24 dev wan && ip addr add 192.168.$i.1/24 dev lan &&
    ip link set wan up && ip link set lan up && echo 1 > /proc/sys/net/ipv4/ip_forward"
  in_ns "${router[$i]}" sh "$here/nat_router.sh" cone
  in_ns "${home[$i]}" sh -c "
    ip link set lo up && ip link set eth$i name eth0 && ip addr add 192.168.$i.2/24 dev eth0 &&
    ip link set eth0 up && ip route add default via 192.168.$i.1"
done

san=""
for addr in "${relay_addrs[@]}"; do san="${san:+$san,}IP:$addr"; done
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=relay \
  -addext "subjectAltName=$san" -keyout "$work/key.pem" -out "$work/cert.pem" 2> /dev/null

# The directory: named, as in scripts/demo/29-relay-dns-update.sh, on the
# public network. The zone takes TXT updates below it signed by the relays'
# key; a fresh zone each run (no journal is left from an earlier one).
zone=nat.test
(
  umask 077
  printf 'key "tavorin-relay" {\n  algorithm hmac-sha256;\n  secret "%s";\n};\n' \
    "$(head -c 32 /dev/urandom | base64)" > "$work/tsig.conf"
)
cat > "$work/$zone.zone" << ZONE
\$TTL 30
@ IN SOA ns.$zone. hostmaster.$zone. 1 60 60 3600 30
@ IN NS ns.$zone.
ns IN A $dns_addr
ZONE
cat > "$work/named.conf" << CONF
include "$work/tsig.conf";
options {
  directory "$work";
  pid-file "$work/named.pid";
  session-keyfile "$work/session.key";
  managed-keys-directory "$work";
  listen-on port 5353 { $dns_addr; };
  listen-on-v6 { none; };
  recursion no;
  notify no;
  dnssec-validation no;
  allow-transfer { none; };
};
controls { };
zone "$zone" {
  type primary;
  file "$work/$zone.zone";
  update-policy { grant tavorin-relay zonesub TXT; };
};
CONF
# Servers start through nsenter itself, not in_ns: a function in the
# background is a subshell, and killing it would leave the server running.
nsenter -t "$public" -n "$(named_program)" -g -n 1 -c "$work/named.conf" > "$work/named.log" 2>&1 &
pids+=("$!")
wait_for_line "$work/named.log" 'running' 10 || { echo "named did not start:"; tail -n 40 "$work/named.log"; exit 1; }

urls=""
logs=""
n=0
for addr in "${relay_addrs[@]}"; do
  n=$((n + 1))
  nsenter -t "$public" -n "$relay" --listen "$addr:4443" --cert "$work/cert.pem" --key "$work/key.pem" \
    --url "tls://$addr:4443" --probe-port 3478 \
    --dns-update "$dns_addr:5353" --dns-update-zone "$zone" --tsig-key-file "$work/tsig.conf" \
    > "$work/relay$n.out" 2> "$work/relay$n.log" &
  pids+=("$!")
  wait_for_line "$work/relay$n.out" '^probe ' 10 || { echo "relay $addr did not start:"; cat "$work/relay$n.log"; exit 1; }
  urls="${urls:+$urls }tls://$addr:4443"
  logs="${logs:+$logs }$work/relay$n.log"
done

export TAVORIN_NAT_HOME1="${home[1]}" TAVORIN_NAT_HOME2="${home[2]}"
export TAVORIN_NAT_ROUTER1="${router[1]}" TAVORIN_NAT_ROUTER2="${router[2]}" TAVORIN_NAT_PUBLIC="$public"
export TAVORIN_NAT_ROUTER_SCRIPT="$here/nat_router.sh"
export TAVORIN_NAT_RELAY_URLS="$urls" TAVORIN_NAT_RELAY_LOGS="$logs" TAVORIN_NAT_RELAY_CA="$work/cert.pem"
export TAVORIN_NAT_DNS="$dns_addr:5353" TAVORIN_NAT_DNS_ORIGIN="$zone"
status=0
in_ns "${home[1]}" "$@" || status=$?
if [ "$status" -ne 0 ] && [ -n "${TAVORIN_NAT_SHOW_LOGS:-1}" ]; then
  for log in "$work"/relay*.log "$work/named.log"; do echo "--- $log"; tail -n 40 "$log"; done
fi
exit "$status"
