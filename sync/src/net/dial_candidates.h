// The direct addresses a dial tries. An address record is the remote's own
// claim, and every address in it gets the first handshake packets, so a
// record with dozens of addresses would make each dialler spray all of them
// (and any third party they name). A dial tries at most kMaxDialAddresses,
// usable ones only, in order of preference: global addresses, then private
// and unique-local ones, then link-local, then loopback; within a class in
// the record's own order.
#pragma once

#include <cstddef>
#include <vector>

#include "net/peer_address.h"

namespace tavorin::net {

constexpr size_t kMaxDialAddresses = 8;

// `published` as a record or the host gave it; `dual_stack` says whether
// this endpoint can reach IPv6 addresses.
std::vector<IpAddr> dial_candidates(const std::vector<IpAddr>& published, bool dual_stack);

}  // namespace tavorin::net
