#!/usr/bin/env bash
# A 256 MiB stream transfer between two endpoints on loopback through
# tavorin-relay, against the same transfer on the direct path in the same run.
# Prints both rates, their ratio, the relay's CPU seconds per GiB forwarded,
# and the endpoints' CPU per GiB on each path. MIB overrides the size;
# TLS=1 runs the relay over TLS (a certificate made here with openssl)
# instead of plain TCP.
# Usage: sync/bench/relay.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
bench="$build/sync/relay/relay_bench"
[ -x "$bench" ] || { echo "relay_bench is not built in $build" >&2; exit 1; }
mib="${MIB:-256}"

args=("$mib")
transport="plain TCP"
if [ "${TLS:-0}" = 1 ]; then
  command -v openssl > /dev/null || { echo "openssl is missing (Debian package openssl)" >&2; exit 1; }
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2> /dev/null
  args+=("$work/cert.pem" "$work/key.pem")
  transport="TLS"
fi

out="$("$bench" "${args[@]}")"
read -r _ _ relay_s relay_rate relay_cpu relayed_cpu relayed_sent relayed_acks <<< "$(grep '^relay ' <<< "$out")"
read -r _ _ direct_s direct_rate direct_cpu direct_sent direct_acks <<< "$(grep '^direct ' <<< "$out")"
awk -v mib="$mib" -v t="$transport" -v rs="$relay_s" -v rr="$relay_rate" -v cpu="$relay_cpu" -v ec="$relayed_cpu" \
    -v ds="$direct_s" -v dr="$direct_rate" -v dc="$direct_cpu" -v rsent="$relayed_sent" -v racks="$relayed_acks" \
    -v dsent="$direct_sent" -v dacks="$direct_acks" '
BEGIN {
  gib = mib / 1024
  printf "relay transfer (%s), %d MiB:  relayed %.2f s (%.0f MiB/s)   direct %.2f s (%.0f MiB/s)\n", t, mib, rs, rr, ds, dr
  printf "relay CPU: %.2f s per GiB forwarded\n", cpu / gib
  if (ec != "" && dc != "") printf "both endpoints CPU: %.2f s per GiB relayed, %.2f s per GiB direct\n", ec / gib, dc / gib
  if (racks != "" && dacks != "")
    printf "datagrams per GiB, sender / receiver (mostly ACKs): relayed %.0fk / %.0fk, direct %.0fk / %.0fk\n",
      rsent / gib / 1000, racks / gib / 1000, dsent / gib / 1000, dacks / gib / 1000
  printf "ratio relayed/direct throughput: %.2f\n", rr / dr
}'
