#!/usr/bin/env bash
# A 256 MiB song across a link that loses 5% of UDP packets: two network
# namespaces joined by a veth pair, nftables in each dropping a random 5%
# (LOSS_PERCENT) of the UDP packets it receives, a node answering in one namespace
# (lossy_link_node) and `tavorin fetch` downloading in the other. The copy must verify (fetch
# checks BLAKE3 itself; cmp checks again).
#
# Everything made here (namespaces, with their veth ends and nftables
# tables, the node process, the temporary folder) is removed on exit. Where
# the machine does not allow network namespaces, the test says so and exits
# with 77, which ctest counts as skipped.
set -euo pipefail
node="${1:?path to lossy_link_node}"
tavorin="${2:?path to the tavorin CLI}"
size_mib="${3:-256}"
loss="${LOSS_PERCENT:-5}"
skip=77

if [ "$(id -u)" != 0 ]; then
  echo "skipped: building network namespaces needs root"
  exit $skip
fi
for tool in ip nft; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit $skip; }
done

tag="$$"
ns_a="tvr-lossy-a-$tag"
ns_b="tvr-lossy-b-$tag"
veth_a="tvla$tag"
veth_b="tvlb$tag"
work="$(mktemp -d)"
node_pid=""
cleanup() {
  [ -n "$node_pid" ] && kill "$node_pid" 2> /dev/null && wait "$node_pid" 2> /dev/null || true
  ip netns del "$ns_a" 2> /dev/null || true
  ip netns del "$ns_b" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if ! ip netns add "$ns_a" 2> /dev/null; then
  echo "skipped: this machine does not allow network namespaces"
  exit $skip
fi
ip netns add "$ns_b"
ip link add "$veth_a" netns "$ns_a" type veth peer name "$veth_b" netns "$ns_b"
ip -n "$ns_a" addr add 10.231.7.1/24 dev "$veth_a"
ip -n "$ns_b" addr add 10.231.7.2/24 dev "$veth_b"
for ns in "$ns_a" "$ns_b"; do
  ip -n "$ns" link set lo up
  ip netns exec "$ns" nft -f - << RULES
table inet lossy {
  chain input {
    type filter hook input priority 0; policy accept;
    meta l4proto udp numgen random mod 100 < $loss counter drop
  }
}
RULES
done
# One datagram per packet on the link: with segmentation offload a single
# packet could carry dozens of datagrams, and the drops would come in bursts.
ip -n "$ns_a" link set "$veth_a" gso_max_segs 1 up
ip -n "$ns_b" link set "$veth_b" gso_max_segs 1 up

mkdir "$work/songs"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/songs/lossy.flac"

ip netns exec "$ns_a" "$node" "$work/songs" > "$work/node.out" 2>&1 &
node_pid=$!
address=""
for _ in $(seq 100); do
  address="$(grep -o '{"id":"[0-9a-f]\{64\}".*' "$work/node.out" | head -n 1 || true)"
  [ -n "$address" ] && break
  sleep 0.1
done
[ -n "$address" ] || { echo "the node did not print its address:"; cat "$work/node.out"; exit 1; }
id="$(echo "$address" | grep -o '[0-9a-f]\{64\}' | head -n 1)"
port="$(echo "$address" | grep -o '"Ip":"[^"]*"' | head -n 1 | sed 's/.*:\([0-9]*\)"$/\1/')"
# Only the address on the lossy link, so that nothing goes around it.
peer_address="{\"id\":\"$id\",\"addrs\":[{\"Ip\":\"10.231.7.1:$port\"}]}"

echo "fetching ${size_mib} MiB across a link that drops ${loss}% of UDP packets each way"
start=$(date +%s.%N)
ip netns exec "$ns_b" timeout 900 "$tavorin" fetch "$id" lossy.flac "$work/fetched.flac" \
  --peer-address "$peer_address" 2> "$work/fetch.err" || { cat "$work/fetch.err"; exit 1; }
end=$(date +%s.%N)
cmp "$work/songs/lossy.flac" "$work/fetched.flac"
[ ! -e "$work/fetched.flac.partial" ] && [ ! -e "$work/fetched.flac.partial.hash" ]
dropped() { ip netns exec "$1" nft list table inet lossy | grep -o 'packets [0-9]*' | grep -o '[0-9]*'; }
seconds="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')"
echo "verified after $seconds s ($(awk -v s="$seconds" -v m="$size_mib" 'BEGIN { printf "%.1f", m * 1.048576 / s }') MB/s); UDP packets dropped: $(dropped "$ns_a") towards the node, $(dropped "$ns_b") towards the fetcher"
