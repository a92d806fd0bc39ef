#!/usr/bin/env bash
# A song fetch across a lossy link (sync/tests/lossy_link.sh: two network
# namespaces, nftables dropping a random share of the UDP packets each way),
# lossless and then at LOSS percent, and the share of its lossless
# throughput the fetch keeps (goal at 10 %: at least 0.25). Needs root for
# the namespaces. Usage: sync/bench/lossy_fetch.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
size_mib="${SIZE_MIB:-128}"
loss="${LOSS:-10}"

fetch_mbps() {
  local out
  out="$(LOSS_PERCENT="$1" bash "$here/../tests/lossy_link.sh" "$build/sync/tests/lossy_link_node" \
    "$build/tools/cli/tavorin" "$size_mib")" || { echo "$out" >&2; exit 1; }
  case "$out" in *skipped*) echo "$out" >&2; exit 0 ;; esac
  echo "$out" | grep -o '([0-9.]* MB/s)' | tr -d '(' | cut -d' ' -f1
}

lossless="$(fetch_mbps 0)"
lossy="$(fetch_mbps "$loss")"
printf 'song fetch of %s MiB: lossless %s MB/s, %s %% loss each way %s MB/s, kept %s (goal 0.25)\n' \
  "$size_mib" "$lossless" "$loss" "$lossy" "$(awk -v a="$lossy" -v b="$lossless" 'BEGIN { printf "%.2f", a / b }')"
