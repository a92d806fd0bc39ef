// PeerStreams: how the node reaches another device as a requester.
//
//   connect      a cached live connection for (peer, protocol), or a new one
//                made under the connection table's lock within the connect
//                limit; Unreachable when that fails or takes too long,
//                OldVersion when a device does not offer the share protocol.
//   open_stream  a bidirectional stream, with one retry on a fresh
//                connection when the cached one turns out stale.
//   refusal_or   what a failed answer read means: NotAllowed when the peer
//                closed the connection with a reason containing "403" (seen
//                only if the table's lock is free right now), else the read
//                error unchanged.
// Member coroutines borrow this object: keep it alive until they end.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "lib/address_book.h"
#include "lib/connection_table.h"
#include "lib/messages.h"
#include "lib/result.h"
#include "net/endpoint.h"

namespace tavorin::sync {

inline constexpr std::chrono::milliseconds kConnectLimit = std::chrono::seconds(30);

class PeerStreams {
 public:
  PeerStreams(std::shared_ptr<net::Endpoint> endpoint, std::shared_ptr<ConnectionTable> table,
              std::shared_ptr<AddressBook> book, std::chrono::milliseconds connect_limit)
      : endpoint_(std::move(endpoint)), table_(std::move(table)), book_(std::move(book)),
        connect_limit_(connect_limit) {}

  asio::awaitable<Result<net::Connection>> connect(const net::EndpointId& peer, const std::string& protocol);
  asio::awaitable<Result<net::BiStream>> open_stream(const net::EndpointId& peer, const std::string& protocol);
  SyncError refusal_or(const net::EndpointId& peer, const std::string& protocol, SyncError read_error);

  // One request on a new stream of "tavorin/sync/1": parse `peer`, open,
  // write the request, finish, read the response (through refusal_or).
  asio::awaitable<Result<Response>> ask(const std::string& peer, Request request);

 private:
  // Under the table's lock.
  asio::awaitable<Result<net::Connection>> dial(const net::EndpointId& peer, const std::string& protocol);

  std::shared_ptr<net::Endpoint> endpoint_;
  std::shared_ptr<ConnectionTable> table_;
  std::shared_ptr<AddressBook> book_;
  std::chrono::milliseconds connect_limit_;
};

// A `peer` argument as an id, or Failed "not a device id".
Result<net::EndpointId> parse_peer(const std::string& peer);

}  // namespace tavorin::sync
