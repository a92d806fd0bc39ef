// How far an IP address reaches: the classes both the dial order and the
// choice of congestion control go by.
#pragma once

#include "net/peer_address.h"

namespace tavorin::net {

// In order of dial preference: global addresses first.
enum class Reach { Global, Private, LinkLocal, Loopback, Unusable };

// `dual_stack` says whether this endpoint can reach IPv6 addresses (an IPv6
// address is Unusable otherwise). Private covers RFC 1918, the shared
// carrier-grade range 100.64.0.0/10 and IPv6 unique-local addresses.
Reach reach_of(const IpAddr& addr, bool dual_stack = true);

// A v4-mapped IPv6 address as the IPv4 address it maps; others unchanged.
IpAddr unmapped(const IpAddr& addr);

// Another machine on this device's own network: a link-local address or a
// private range (not the shared carrier-grade one, which spans an
// operator's network, and not loopback, which is this machine).
bool on_local_network(const IpAddr& addr);

}  // namespace tavorin::net
