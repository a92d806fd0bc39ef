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
// done. Orderly ends stay orderly: the local client's end of stream finishes
// the stream, the service's finish shuts down the socket's sending direction.
// Failures are passed on as failures, so neither side mistakes a cut-off
// transfer for a complete one: a reset stream or a lost connection aborts the
// local socket with a TCP reset (which ends both directions), and a broken
// local connection resets the stream. A stream whose service stopped reading
// ends that direction only. Any failure before copying closes the socket
// without a byte sent to it. Never throws.
//
// Runs on a strand of its own: the two directions share the socket, and one
// may abort it while the other waits on it.
asio::awaitable<void> run_tunnel(asio::ip::tcp::socket local, std::shared_ptr<ConnectionSlot> slot,
                                 std::shared_ptr<net::Endpoint> endpoint, ServiceTarget target);

}  // namespace tavorin::service
