/*
 * Converts between asio endpoints and SockAddr by copying the raw bytes, of which `len` says how
 * many count.
 */
#include "port/sock_addr.h"

#include <cstring>

namespace tavorin::port {
namespace {

asio::ip::udp::endpoint raw_endpoint(const SockAddr& addr) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), addr.data(), addr.len);
  ep.resize(addr.len);
  return ep;
}

}  // namespace

SockAddr SockAddr::from(const asio::ip::udp::endpoint& ep) {
  SockAddr out;
  std::memcpy(out.data(), ep.data(), ep.size());
  out.len = static_cast<uint32_t>(ep.size());
  return out;
}

asio::ip::udp::endpoint SockAddr::to_endpoint() const {
  auto ep = raw_endpoint(*this);
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), ep.port()};
  return ep;
}

bool SockAddr::operator==(const SockAddr& other) const {
  // Compared as endpoints, so padding bytes do not matter; an IPv4 address and its v4-mapped form
  // differ here, though to_endpoint() makes them alike.
  return len == other.len && raw_endpoint(*this) == raw_endpoint(other);
}

}  // namespace tavorin::port
