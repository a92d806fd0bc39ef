#!/usr/bin/env bash
# CUBIC, BBR and BBR v2 (ngtcp2's congestion controllers) on one stream
# between two endpoints of this layer, through a UDP proxy on loopback that
# drops a random share of the datagrams in each direction and adds a delay
# to the round trip (tavorin-congestion-bench; the proxy stands in for a
# lossy link, since this kernel has no netem). Each cell reads for SECONDS
# (default 5) and prints MB/s, then each controller's share of its own
# lossless figure at the same delay (goal at 10 % loss: at least 0.25), and
# which is fastest. The default (by path) takes BBR to machines on the local
# network and BBR v2 beyond: net/congestion_choice.h.
# Usage: sync/bench/congestion.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
bench="$build/sync/bench/tavorin-congestion-bench"
[ -x "$bench" ] || { echo "tavorin-congestion-bench is not built" >&2; exit 1; }
seconds="${SECONDS_PER_CELL:-5}"
controllers=(cubic bbr bbr2)

mbps() { "$bench" "$@" "$seconds" | awk '{ printf "%.2f", $1 / $2 / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf '%8s %6s' "delay ms" "loss %"
for c in "${controllers[@]}"; do printf ' %10s' "$c MB/s"; done
for c in "${controllers[@]}"; do printf ' %10s' "$c kept"; done
printf ' %8s\n' fastest
declare -A lossless wins
for delay in 0 50 200; do
  for loss in 0 1 5 10; do
    declare -A rate=()
    fastest=""
    for c in "${controllers[@]}"; do
      rate[$c]="$(mbps "$c" "$loss" "$delay")"
      [ "$loss" = 0 ] && lossless[$c]="${rate[$c]}"
      if [ -z "$fastest" ] || awk -v a="${rate[$c]}" -v b="${rate[$fastest]}" 'BEGIN { exit !(a > b) }'; then
        fastest="$c"
      fi
    done
    wins[$fastest]=$((${wins[$fastest]:-0} + 1))
    printf '%8s %6s' "$delay" "$loss"
    for c in "${controllers[@]}"; do printf ' %10s' "${rate[$c]}"; done
    for c in "${controllers[@]}"; do printf ' %10s' "$(ratio "${rate[$c]}" "${lossless[$c]}")"; done
    printf ' %8s\n' "$fastest"
  done
done
printf 'cells where each is fastest:'
for c in "${controllers[@]}"; do printf ' %s %s' "$c" "${wins[$c]:-0}"; done
printf '\n'
