// Connection: an authenticated QUIC connection to one remote endpoint.
//
// A copyable handle; the connection stays open while any handle or any of its
// streams exists, and closes (code 0) when the last one goes. The remote id
// is the key the peer proved it holds during the handshake.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/close_reason.h"
#include "net/endpoint_id.h"
#include "net/error.h"
#include "net/path.h"
#include "net/peer_address.h"
#include "net/stream.h"

namespace tavorin::net {

struct ConnectionRef;

class Connection {
 public:
  explicit Connection(std::shared_ptr<ConnectionRef> ref);

  const EndpointId& remote_id() const;
  const std::string& alpn() const;

  // Opens a stream, waiting while the peer allows no more open streams.
  asio::awaitable<Result<BiStream>> open_bi();
  // Waits for the next stream the peer opens.
  asio::awaitable<Result<BiStream>> accept_bi();

  // Closes with an application code and a reason the peer can read back.
  // Returns at once; streams in progress fail.
  void close(uint64_t code, std::string_view reason);
  // Why the connection ended, or nothing while it is open. Safe from any thread.
  std::optional<CloseReason> close_reason() const;

  // The network path in use: direct, relayed, or none.
  PathKind path_kind() const;
  // The remote's address as this side sends to it, when the path is direct.
  std::optional<IpAddr> remote_address() const;

  // True for two handles of the same connection.
  bool operator==(const Connection& other) const { return ref_ == other.ref_; }

 private:
  std::shared_ptr<ConnectionRef> ref_;
};

}  // namespace tavorin::net
