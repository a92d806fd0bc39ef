// SockAddr: a socket address in the system's own binary form, as the socket
// calls and ngtcp2 take it, with room for any IPv4 or IPv6 address. Only the
// platform backends and the QUIC glue look inside; everyone else converts
// to and from asio endpoints.
#pragma once

#include <asio/ip/udp.hpp>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tavorin::port {

struct SockAddr {
  // The size of the system's sockaddr_storage on every platform we build for.
  static constexpr size_t kCapacity = 128;

  alignas(8) std::array<uint8_t, kCapacity> storage{};
  uint32_t len = 0;

  void* data() { return storage.data(); }
  const void* data() const { return storage.data(); }

  static SockAddr from(const asio::ip::udp::endpoint& ep);
  // v4-mapped IPv6 addresses come back as IPv4.
  asio::ip::udp::endpoint to_endpoint() const;
  // Same family, address, port (and IPv6 scope).
  bool operator==(const SockAddr& other) const;
};

}  // namespace tavorin::port
