// Endpoint: this device on the peer network. One UDP socket (IPv4 and IPv6
// where the machine has it, port chosen by the operating system) carries every
// connection; the endpoint's identity is the Ed25519 key of its secret key.
//
// The endpoint runs on the executor it is given (the node passes its runtime's;
// tests their own io_context). Its state is confined to a strand of that
// executor; every method may be called from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "net/connection.h"
#include "net/endpoint_config.h"
#include "net/endpoint_id.h"
#include "net/endpoint_stats.h"
#include "net/error.h"
#include "net/peer_address.h"
#include "port/udp_socket.h"

namespace tavorin::net {

class EndpointImpl;

class Endpoint {
 public:
  // Binds the socket. `alpns` are the protocols accepted from others, in the
  // server's order of preference; with none, every incoming handshake fails
  // with no_application_protocol.
  static Result<std::shared_ptr<Endpoint>> bind(asio::any_io_executor executor, const SecretKey& secret,
                                                std::vector<std::string> alpns, EndpointConfig config = {});
  // The same over a datagram socket of the caller's instead of the
  // platform's (tests and fuzzing drive endpoints over a wire of their own).
  // Its waits' handlers must run on `executor`, one at a time.
  static Result<std::shared_ptr<Endpoint>> bind(asio::any_io_executor executor, const SecretKey& secret,
                                                std::vector<std::string> alpns, EndpointConfig config,
                                                std::unique_ptr<port::UdpSocket> socket);
  // Dropping the endpoint closes it without waiting.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const EndpointId& id() const;
  uint16_t port() const;
  // This endpoint's address record: its id, a "Relay" entry with the home
  // relay's URL while online, and an "Ip" entry for the bound port on every
  // local interface address, loopback included.
  PeerAddress address() const;

  // What the endpoint holds and has turned away. Any thread.
  EndpointStats stats() const;

  // Reachable from outside: connected and authenticated to a home relay.
  bool is_online() const;
  // Completes with true when the endpoint comes online, false when it closes.
  // Cancellable, so it can be raced against a timer.
  asio::awaitable<bool> wait_online();

  // Connects with one ALPN and checks that the peer holds `address.id`.
  // Completes once the server has accepted our key too. Cancellable: a caller
  // races it against its own timeout. Fails with the close that ended the
  // handshake (transport code 0x178 when the peer offers no such protocol).
  asio::awaitable<Result<Connection>> connect(const PeerAddress& address, std::string alpn);
  // Connects by id alone: looks the device up (verifying its signed record)
  // and connects to what it publishes; without a record, tries through the
  // home relay. Without a relay, keeps looking every second until cancelled.
  asio::awaitable<Result<Connection>> connect(const EndpointId& id, std::string alpn);
  // The next connection another endpoint made to this one, its handshake
  // complete; fails once the endpoint is closed. Cancellable.
  asio::awaitable<Result<Connection>> accept();

  // Closes every connection (the peers are told), stops accepting, and waits
  // until that is done. Later calls return at once.
  asio::awaitable<void> close();

 private:
  explicit Endpoint(std::shared_ptr<EndpointImpl> impl);
  std::shared_ptr<EndpointImpl> impl_;
};

}  // namespace tavorin::net
