// A tunnel: one local TCP connection carried to a service on one bidirectional
// stream of the service's shared connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <variant>

#include "net/endpoint.h"
#include "net/endpoint_id.h"
#include "net/peer_address.h"
#include "service/connection_slot.h"

namespace tavorin::service {

// Where to dial a service: a full address the host supplied, or its bare id
// (the endpoint then looks it up).
using ServiceTarget = std::variant<net::PeerAddress, net::EndpointId>;

// Runs one tunnel to its end. Gets a connection from the slot, opens a stream,
// writes the greeting blind, then copies both ways until both directions are
// done: the local client's end of stream finishes the stream, the service's
// finish shuts down the socket's sending direction, and an error stops only
// the direction it happened in. Any failure before copying closes the socket
// without a byte sent to it. Never throws.
//
// The two directions start operations on the socket from whichever runtime
// thread resumes them: at most one read and one write at a time, which the
// socket's reactor serialises per descriptor.
asio::awaitable<void> run_tunnel(asio::ip::tcp::socket local, std::shared_ptr<ConnectionSlot> slot,
                                 std::shared_ptr<net::Endpoint> endpoint, ServiceTarget target);

}  // namespace tavorin::service
