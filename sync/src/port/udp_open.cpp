/*
 * Falls back to IPv4 when any of the three IPv6 steps fails, not only the open.
 */
#include "port/udp_open.h"

#include <asio/ip/v6_only.hpp>

namespace tavorin::port {

Result<bool> open_dual_stack(asio::ip::udp::socket& socket) {
  std::error_code ec;
  socket.open(asio::ip::udp::v6(), ec);
  if (!ec) {
    // Must come before the bind; Windows makes IPv6 sockets IPv6-only by default.
    socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket.bind({asio::ip::address_v6::any(), 0}, ec);
    if (!ec) return true;
    // asio refuses to open a socket that is still open.
    socket.close();
  }
  ec.clear();
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) return SystemError("opening a UDP socket: " + ec.message());
  socket.bind({asio::ip::address_v4::any(), 0}, ec);
  if (ec) return SystemError("binding a UDP socket: " + ec.message());
  return false;
}

void request_buffers(asio::ip::udp::socket& socket, int bytes) {
  // Errors are dropped, so a refusal leaves the old size.
  std::error_code ec;
  socket.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
  socket.set_option(asio::socket_base::send_buffer_size(bytes), ec);
}

}  // namespace tavorin::port
