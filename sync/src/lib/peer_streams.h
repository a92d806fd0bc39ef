// PeerStreams: how the node reaches another device as a requester.
//
//   connect      a cached live connection for (peer, protocol), or a new one
//                made under that key's lock in the connection table within
//                the connect limit; Unreachable when that fails or takes too
//                long, OldVersion when a device does not offer the share
//                protocol. An attempt holds up only requests for its own key.
//   open_stream  a bidirectional stream, with one retry on a fresh
//                connection when the cached one turns out stale.
//   refusal_or   what any failure after connecting means: NotAllowed when
//                the stream's connection was closed with a reason containing
//                "403", else the failure unchanged. It looks at the
//                connection itself, so the answer never depends on timing.
// Member coroutines borrow this object: keep it alive until they end.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/address_book.h"
#include "lib/connection_table.h"
#include "lib/messages.h"
#include "lib/result.h"
#include "lib/time_limits.h"
#include "net/endpoint.h"

namespace tavorin::sync {

// A stream to a peer with the connection it runs on, so that a failure on
// the stream can be read against how that connection ended.
struct PeerStream {
  net::Connection connection;
  net::BiStream stream;
};

// NotAllowed when the peer closed `connection` with a reason containing
// "403" (it refused this device), else `failure` unchanged.
SyncError refusal_or(const net::Connection& connection, SyncError failure);

class PeerStreams {
 public:
  struct Limits {
    std::chrono::milliseconds connect = kConnectLimit;
    std::chrono::milliseconds inactivity = kInactivityLimit;
  };

  PeerStreams(std::shared_ptr<net::Endpoint> endpoint, std::shared_ptr<ConnectionTable> table,
              std::shared_ptr<AddressBook> book, Limits limits)
      : endpoint_(std::move(endpoint)), table_(std::move(table)), book_(std::move(book)), limits_(limits) {}

  // How long a read of an answer may wait for its next byte.
  std::chrono::milliseconds inactivity_limit() const { return limits_.inactivity; }

  asio::awaitable<Result<net::Connection>> connect(const net::EndpointId& peer, const std::string& protocol);
  asio::awaitable<Result<PeerStream>> open_stream(const net::EndpointId& peer, const std::string& protocol);

  // One request on a new stream of "tavorin/sync/1": parse `peer`, open,
  // write the request together with the stream's end, read the response
  // within the inactivity limit; every failure after connecting goes
  // through refusal_or.
  asio::awaitable<Result<Response>> ask(const std::string& peer, Request request);
  // The same, handing the response frame's body to `take` while it is held
  // instead of parsing it; `take`'s failure goes through refusal_or too.
  asio::awaitable<Result<void>> ask(const std::string& peer, Request request,
                                    const std::function<Result<void>(std::string_view body)>& take);

 private:
  // Under the key's lock.
  asio::awaitable<Result<net::Connection>> dial(const net::EndpointId& peer, const std::string& protocol);

  std::shared_ptr<net::Endpoint> endpoint_;
  std::shared_ptr<ConnectionTable> table_;
  std::shared_ptr<AddressBook> book_;
  Limits limits_;
};

// A `peer` argument as an id, or Failed "not a device id".
Result<net::EndpointId> parse_peer(const std::string& peer);

}  // namespace tavorin::sync
