#!/usr/bin/env bash
# Dials by id alone between devices in two home networks behind NAT routers
# (network namespaces, sync/relay/tests/netns/nat/nat_topology.sh): time to
# the look-up, to the first byte over the relay and to the direct path, the
# share of dials that end direct per router case (ports kept, UDP blocked,
# symmetric NAT), and the throughput relayed against direct, measured
# alternately in the same run. ROUNDS and MIB override the defaults (3, 64).
# Prints that it is skipped where namespaces cannot be made or named is missing.
# Usage: sync/bench/punch.sh BUILD_DIR
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:?build dir}" && pwd)"
bench="$build/sync/bench/tavorin-punch-bench"
relay="$build/sync/relay/tavorin-relay"
[ -x "$bench" ] && [ -x "$relay" ] || { echo "tavorin-punch-bench or tavorin-relay is not built in $build" >&2; exit 1; }
status=0
"$top/sync/relay/tests/netns/nat/nat_topology.sh" "$relay" "$bench" "${ROUNDS:-3}" "${MIB:-64}" || status=$?
[ "$status" -eq 77 ] && { echo "punch benchmark skipped: nat_topology.sh cannot run here (network namespaces or named missing)"; exit 0; }
exit "$status"
