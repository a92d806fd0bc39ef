// The local side of one service: a TCP listener on 127.0.0.1 and the loop
// that starts a tunnel for every connection it accepts.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "net/endpoint.h"
#include "net/endpoint_id.h"
#include "service/connection_slot.h"
#include "service/service_addresses.h"

namespace tavorin::service {

// What every tunnel of one service shares.
struct ServiceRoute {
  net::EndpointId service;
  std::shared_ptr<net::Endpoint> endpoint;
  std::shared_ptr<const ServiceAddresses> addresses;
  std::shared_ptr<ConnectionSlot> slot;
};

// A listener bound to 127.0.0.1 on a port the system chooses, or the
// system's error text.
net::Result<asio::ip::tcp::acceptor> bind_local_listener(asio::any_io_executor executor);

// Accepts forever. After a failed accept it pauses 100 ms and tries again;
// each accepted socket gets its own tunnel to the address
// chosen at that moment (the host's address for the service, or its bare id).
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, ServiceRoute route);

}  // namespace tavorin::service
