#!/usr/bin/env bash
# Two devices in different home networks, each behind its own NAT router
# (network namespaces), and a relay with its directory in a public network
# between them. One device dials the other by its id alone: the look-up
# finds the record, the connection starts through the relay, both sides
# punch through their routers and the connection moves to the direct path.
# Then the same with UDP blocked at both routers (it stays on the relay) and
# with a symmetric NAT (back on the relay). Needs network namespaces.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:?build dir}" && pwd)"
echo "\$ nat_topology.sh tavorin-relay tavorin-punch-bench 1 16"
status=0
"$top/sync/relay/tests/netns/nat/nat_topology.sh" "$build/sync/relay/tavorin-relay" \
  "$build/sync/bench/tavorin-punch-bench" 1 16 || status=$?
[ "$status" -eq 77 ] && { echo "(skipped: network namespaces are not allowed here)"; exit 0; }
exit "$status"
