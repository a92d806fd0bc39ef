#!/usr/bin/env bash
# A 256 MiB stream transfer between two endpoints on loopback through
# tavorin-relay, against the same transfer on the direct path in the same run.
# Prints both rates, their ratio, and the relay's CPU seconds per GiB
# forwarded. MIB overrides the size.
# Usage: sync/bench/relay.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
bench="$build/sync/relay/relay_bench"
[ -x "$bench" ] || { echo "relay_bench is not built in $build" >&2; exit 1; }
mib="${MIB:-256}"

out="$("$bench" "$mib")"
read -r _ bytes relay_s relay_rate relay_cpu <<< "$(grep '^relay ' <<< "$out")"
read -r _ _ direct_s direct_rate <<< "$(grep '^direct ' <<< "$out")"
awk -v mib="$mib" -v rs="$relay_s" -v rr="$relay_rate" -v cpu="$relay_cpu" -v ds="$direct_s" -v dr="$direct_rate" '
BEGIN {
  printf "relay transfer, %d MiB:  relayed %.2f s (%.0f MiB/s)   direct %.2f s (%.0f MiB/s)\n", mib, rs, rr, ds, dr
  printf "relay CPU: %.2f s per GiB forwarded\n", cpu / (mib / 1024)
  printf "ratio relayed/direct throughput: %.2f\n", rr / dr
}'
