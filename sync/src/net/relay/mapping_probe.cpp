/*
 * Encodes and parses the two datagrams of the address probe at fixed offsets. The relay copies the
 * nonce from parse_mapping_probe into mapping_answer; parse_mapping_answer returns it unchecked,
 * so matching it to a probe that was sent is up to the caller.
 */
#include "net/relay/mapping_probe.h"

#include <cstring>
#include <string_view>

namespace tavorin::net {
namespace {

constexpr std::string_view kProbeMagic = "tavmapq1";
constexpr std::string_view kAnswerMagic = "tavmapa1";
// The nonce starts at 9 and the family byte at 25, which puts the address at 26 and the port at
// 42.
constexpr size_t kNonceAt = 1 + 8;
constexpr size_t kFamilyAt = kNonceAt + 16;

bool starts_with_magic(std::span<const uint8_t> d, std::string_view magic) {
  // The size test comes first and keeps the comparison of bytes 1 to 8 inside the datagram.
  return d.size() > kNonceAt && d[0] == 0 && std::memcmp(d.data() + 1, magic.data(), magic.size()) == 0;
}

}  // namespace

std::array<uint8_t, kMappingProbeSize> mapping_probe(const MappingNonce& nonce) {
  std::array<uint8_t, kMappingProbeSize> out{};
  std::memcpy(out.data() + 1, kProbeMagic.data(), kProbeMagic.size());
  std::memcpy(out.data() + kNonceAt, nonce.data(), nonce.size());
  return out;
}

std::optional<MappingNonce> parse_mapping_probe(std::span<const uint8_t> d) {
  if (d.size() != kMappingProbeSize || !starts_with_magic(d, kProbeMagic)) return std::nullopt;
  MappingNonce nonce;
  std::memcpy(nonce.data(), d.data() + kNonceAt, nonce.size());
  return nonce;
}

std::array<uint8_t, kMappingAnswerSize> mapping_answer(const MappingNonce& nonce, const IpAddr& seen) {
  std::array<uint8_t, kMappingAnswerSize> out{};
  std::memcpy(out.data() + 1, kAnswerMagic.data(), kAnswerMagic.size());
  std::memcpy(out.data() + kNonceAt, nonce.data(), nonce.size());
  auto address = seen.address();
  // A dual-stack socket reports an IPv4 sender as ::ffff:a.b.c.d. Unwrapped, it goes out as family
  // 4, the address the sender knows as its own kind.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) {
    out[kFamilyAt] = 4;
    const auto b = address.to_v4().to_bytes();
    std::memcpy(out.data() + kFamilyAt + 1, b.data(), b.size());
  } else {
    out[kFamilyAt] = 6;
    const auto b = address.to_v6().to_bytes();
    std::memcpy(out.data() + kFamilyAt + 1, b.data(), b.size());
  }
  // Port 4433 is 0x1151 and goes out as 0x11, 0x51.
  out[kFamilyAt + 17] = static_cast<uint8_t>(seen.port() >> 8);
  out[kFamilyAt + 18] = static_cast<uint8_t>(seen.port());
  return out;
}

std::optional<MappingAnswer> parse_mapping_answer(std::span<const uint8_t> d) {
  if (d.size() != kMappingAnswerSize || !starts_with_magic(d, kAnswerMagic)) return std::nullopt;
  MappingAnswer out{};
  std::memcpy(out.nonce.data(), d.data() + kNonceAt, out.nonce.size());
  const uint8_t family = d[kFamilyAt];
  const auto* address = d.data() + kFamilyAt + 1;
  const uint16_t port = static_cast<uint16_t>(d[kFamilyAt + 17] << 8 | d[kFamilyAt + 18]);
  if (family == 4) {
    // The 12 unused bytes must be zero, so an IPv4 address has just one accepted encoding.
    for (size_t i = 4; i < 16; ++i)
      if (address[i] != 0) return std::nullopt;
    asio::ip::address_v4::bytes_type v4;
    std::memcpy(v4.data(), address, 4);
    out.seen = IpAddr(asio::ip::address_v4(v4), port);
  } else if (family == 6) {
    asio::ip::address_v6::bytes_type v6;
    std::memcpy(v6.data(), address, 16);
    out.seen = IpAddr(asio::ip::address_v6(v6), port);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace tavorin::net
