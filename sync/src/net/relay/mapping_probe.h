// Mapping probes: how an endpoint learns the public address and port its
// router gives its QUIC socket. The endpoint sends a probe from that socket
// to its home relay's probe port; the relay answers with the source address
// and port it saw. Neither datagram can be taken for QUIC (a QUIC packet has
// bit 0x40 of its first byte set) or for a path probe (another magic):
//
//   probe   offset 0   1 byte    0x00
//           offset 1   8 bytes   "tavmapq1"
//           offset 9   16 bytes  a fresh random nonce
//           offset 25  zeros up to kMappingProbeSize
//   answer  offset 0   1 byte    0x00
//           offset 1   8 bytes   "tavmapa1"
//           offset 9   16 bytes  the probe's nonce
//           offset 25  1 byte    4 or 6
//           offset 26  16 bytes  the address (IPv4 in the first 4, zeros after)
//           offset 42  2 bytes   the port, big-endian
//
// The answer is shorter than the probe, so a forged source cannot make the
// relay an amplifier; the relay answers only whole probes of exactly
// kMappingProbeSize, within a rate limit per source network.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "net/peer_address.h"

namespace tavorin::net {

using MappingNonce = std::array<uint8_t, 16>;

constexpr size_t kMappingProbeSize = 64;
constexpr size_t kMappingAnswerSize = 1 + 8 + 16 + 1 + 16 + 2;
static_assert(kMappingAnswerSize <= kMappingProbeSize, "an answer never outgrows its probe");

std::array<uint8_t, kMappingProbeSize> mapping_probe(const MappingNonce& nonce);
// The probe's nonce; nothing for anything else.
std::optional<MappingNonce> parse_mapping_probe(std::span<const uint8_t> datagram);

std::array<uint8_t, kMappingAnswerSize> mapping_answer(const MappingNonce& nonce, const IpAddr& seen);
struct MappingAnswer {
  MappingNonce nonce;
  IpAddr seen;
};
// Nothing for anything that is not a well-formed answer.
std::optional<MappingAnswer> parse_mapping_answer(std::span<const uint8_t> datagram);

}  // namespace tavorin::net
