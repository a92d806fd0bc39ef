#!/bin/sh
# The firewall of a home router namespace (run inside it): source NAT of the
# home network ("lan") behind its public address ("wan"), and only answers
# let back in. Unsolicited packets from outside are dropped, as home routers
# do, rather than answered: a packet taken in would leave a connection-
# tracking entry that makes the next mapping towards its sender take another
# port. MODE:
#   cone       masquerade, which keeps a socket's port where it can, so the
#              mapping a relay sees is the one a peer can punch towards
#   symmetric  masquerade with random ports for every new destination
#   blocked    as cone, but no UDP forwarded at all
set -eu
mode="${1:?cone, symmetric or blocked}"
case "$mode" in
  cone | blocked) masquerade="masquerade" ;;
  symmetric) masquerade="masquerade random,fully-random" ;;
  *) echo "nat_router.sh: unknown mode $mode" >&2; exit 2 ;;
esac
udp=""
# The directory's DNS (port 5353) still passes, so look-ups need no fallback.
# (Separate rules: nft merges two adjacent port comparisons into one, which
# for != means either port.)
[ "$mode" = blocked ] && udp="udp dport 5353 accept
    udp sport 5353 accept
    meta l4proto udp drop"
nft -f - <<END
flush ruleset
table ip home {
  chain postrouting {
    type nat hook postrouting priority srcnat;
    oifname "wan" $masquerade
  }
  chain input {
    type filter hook input priority filter; policy drop;
    ct state established,related accept
    iifname { "lo", "lan" } accept
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    $udp
    ct state established,related accept
    iifname "lan" accept
  }
}
END
