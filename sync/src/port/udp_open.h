// Opening the endpoint's UDP socket the same way on every platform: one
// dual-stack IPv6 socket bound to every address where the machine has IPv6,
// else an IPv4 one; the port is chosen by the system.
#pragma once

#include <asio/ip/udp.hpp>

#include "port/system_error.h"

namespace tavorin::port {

// Opens and binds `socket`; true when it is dual-stack.
Result<bool> open_dual_stack(asio::ip::udp::socket& socket);

// Asks for socket buffers of `bytes` each way (the system may grant less).
void request_buffers(asio::ip::udp::socket& socket, int bytes);

}  // namespace tavorin::port
