/*
 * Encodes our addresses into a candidates frame, decodes the remote's frame, and picks which
 * decoded addresses deserve a probe. The decoder refuses the whole frame if it is malformed
 * anywhere, so no partial list comes out. It checks form alone: whether an address is any use here
 * is left to candidates_to_probe.
 */
#include "net/path_candidates.h"

#include <cstring>

#include "net/dial_candidates.h"
#include "net/relay/stand_ins.h"

namespace tavorin::net {

std::vector<uint8_t> path_candidates_frame(std::span<const IpAddr> addresses, size_t max_size) {
  std::vector<uint8_t> out{kCandidatesType, 0};
  for (const auto& a : addresses) {
    if (out[1] == kMaxPathCandidates) break;
    // 7 bytes for IPv4, 19 for IPv6. With max_size 30, one IPv6 address brings the frame to 21, a
    // second would make 40 and is skipped, and an IPv4 one after it still fits at 28.
    const size_t encoded = 1 + (a.address().is_v4() ? 4 : 16) + 2;
    if (out.size() + encoded > max_size) continue;
    ++out[1];
    if (a.address().is_v4()) {
      out.push_back(4);
      const auto bytes = a.address().to_v4().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      out.push_back(6);
      const auto bytes = a.address().to_v6().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    out.push_back(static_cast<uint8_t>(a.port() >> 8));
    out.push_back(static_cast<uint8_t>(a.port()));
  }
  return out;
}

std::optional<std::vector<IpAddr>> parse_path_candidates(std::span<const uint8_t> d) {
  if (d.size() < 2 || d[0] != kCandidatesType || d[1] > kMaxPathCandidates) return std::nullopt;
  std::vector<IpAddr> out;
  size_t at = 2;
  for (size_t i = 0; i < d[1]; ++i) {
    if (at >= d.size()) return std::nullopt;
    const uint8_t family = d[at++];
    const size_t length = family == 4 ? 4 : family == 6 ? 16 : 0;
    // An unknown family gets length 0 and fails the frame, since its size cannot be known. `at` is
    // at most d.size() here, so the subtraction cannot wrap.
    if (length == 0 || d.size() - at < length + 2) return std::nullopt;
    asio::ip::address address;
    if (family == 4) {
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), d.data() + at, length);
      address = asio::ip::address_v4(bytes);
    } else {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), d.data() + at, length);
      address = asio::ip::address_v6(bytes);
    }
    at += length;
    const uint16_t port = static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
    at += 2;
    out.emplace_back(address, port);
  }
  // Bytes after the last counted address fail the frame. A count of 0 with nothing after it gives
  // an empty list, not a failure.
  if (at != d.size()) return std::nullopt;
  return out;
}

std::vector<port::SockAddr> candidates_to_probe(const std::vector<IpAddr>& named, bool dual_stack) {
  std::vector<port::SockAddr> out;
  for (const auto& ip : dial_candidates(named, dual_stack)) {
    // A link-local address means nothing without the sender's interface.
    if (ip.address().is_v6() && ip.address().to_v6().is_link_local()) continue;
    auto address = port::SockAddr::from(ip);
    if (!StandIns::is_stand_in(address)) out.push_back(address);
  }
  return out;
}

}  // namespace tavorin::net
