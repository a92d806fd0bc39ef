// Path candidates: the addresses each side of a relayed connection tells the
// other it may be reached at directly, so that both can probe each other's
// addresses at once (each probe going out opens the sender's router to
// answers from where it went).
//
// They travel inside the connection as one DATAGRAM frame:
//
//   offset 0   1 byte   kCandidatesType
//   offset 1   1 byte   the number of addresses, at most kMaxPathCandidates
//   then, per address: 1 byte family (4 or 6), 4 or 16 bytes of address,
//   2 bytes of port (big-endian)
//
// What a peer sends is its own claim: the receiver probes at most
// kMaxPathCandidates usable addresses, and a probe moves nothing until it
// comes back echoed (path_probe.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/peer_address.h"
#include "port/udp_socket.h"

namespace tavorin::net {

constexpr uint8_t kCandidatesType = 2;
constexpr size_t kMaxPathCandidates = 8;

// Up to kMaxPathCandidates of `addresses`, in their order, within
// `max_size` bytes: an address that would not fit is left out and the next
// one tried (the peer's DATAGRAM limit decides how many go).
std::vector<uint8_t> path_candidates_frame(std::span<const IpAddr> addresses, size_t max_size = SIZE_MAX);
// Nothing unless `frame_data` is exactly one well-formed candidates frame.
std::optional<std::vector<IpAddr>> parse_path_candidates(std::span<const uint8_t> frame_data);
// The remote's candidates worth a probe: usable ones as a dial would choose
// them (dial_candidates.h), never a relay stand-in address nor an IPv6
// link-local one (its interface is the sender's).
std::vector<port::SockAddr> candidates_to_probe(const std::vector<IpAddr>& named, bool dual_stack);

}  // namespace tavorin::net
