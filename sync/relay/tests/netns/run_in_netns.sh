#!/bin/sh
# Runs a test program in a network namespace of its own (loopback only), so
# that the firewall rules it sets touch nothing else on the machine. Exits 77,
# which ctest reports as skipped, where that is not possible (no root, no
# unshare or nft).
command -v unshare >/dev/null 2>&1 && command -v nft >/dev/null 2>&1 || exit 77
unshare --net sh -c 'ip link set lo up && nft list tables >/dev/null' >/dev/null 2>&1 || exit 77
exec unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
