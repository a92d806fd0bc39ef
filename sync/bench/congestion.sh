#!/usr/bin/env bash
# CUBIC against BBR v2 (ngtcp2's two congestion controllers) on one stream
# between two endpoints of this layer, through a UDP proxy on loopback that
# drops a random share of the datagrams in each direction and adds a delay
# to the round trip (tavorin-congestion-bench; the proxy stands in for a
# lossy link, since this kernel has no netem). Each cell reads for SECONDS
# (default 5) and prints MB/s; the columns after the figures are BBR v2 /
# CUBIC and each controller's share of its own lossless figure at the same
# delay (goal at 10 % loss: at least 0.25).
# Usage: sync/bench/congestion.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
bench="$build/sync/bench/tavorin-congestion-bench"
[ -x "$bench" ] || { echo "tavorin-congestion-bench is not built" >&2; exit 1; }
seconds="${SECONDS_PER_CELL:-5}"

mbps() { "$bench" "$@" "$seconds" | awk '{ printf "%.2f", $1 / $2 / 1e6 }'; }

printf '%8s %6s %12s %12s %10s %12s %12s\n' "delay ms" "loss %" "CUBIC MB/s" "BBRv2 MB/s" "BBR/CUBIC" \
  "CUBIC kept" "BBRv2 kept"
declare -A wins=([cubic]=0 [bbr2]=0)
for delay in 0 50 200; do
  for loss in 0 1 5 10; do
    cubic="$(mbps cubic "$loss" "$delay")"
    bbr="$(mbps bbr2 "$loss" "$delay")"
    if [ "$loss" = 0 ]; then lossless_cubic="$cubic"; lossless_bbr="$bbr"; fi
    printf '%8s %6s %12s %12s %10s %12s %12s\n' "$delay" "$loss" "$cubic" "$bbr" \
      "$(awk -v a="$bbr" -v b="$cubic" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
      "$(awk -v a="$cubic" -v b="$lossless_cubic" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
      "$(awk -v a="$bbr" -v b="$lossless_bbr" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
    if awk -v a="$bbr" -v b="$cubic" 'BEGIN { exit !(a > b) }'; then
      wins[bbr2]=$((wins[bbr2] + 1))
    else
      wins[cubic]=$((wins[cubic] + 1))
    fi
  done
done
echo "cells where each is faster: BBR v2 ${wins[bbr2]}, CUBIC ${wins[cubic]} (the default is BBR v2)"
