// SyncNode: this device on the peer network, answering the account's own
// devices and friends' devices for as long as it runs, and asking them for
// things on the host's behalf.
//
// start() binds an endpoint named by the device's secret key that offers
// "tavorin/sync/1" and "tavorin/share/1" (in that order), and starts the
// router that hands each accepted connection to SyncHandler or ShareHandler
// by its protocol. Dropping the last reference closes the endpoint without
// waiting; shutdown() is the orderly way off the network.
//
// Every coroutine here runs on the node runtime; the object must outlive the
// coroutines called on it (the C interface holds a reference per call).
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/async_song_provider.h"
#include "lib/host_callbacks.h"
#include "lib/address_book.h"
#include "lib/connection_table.h"
#include "lib/peer_streams.h"
#include "lib/records.h"
#include "lib/song_entry_view.h"
#include "lib/time_limits.h"
#include "lib/result.h"
#include "net/endpoint.h"
#include "runtime/join_handle.h"
#include "runtime/task_group.h"

namespace tavorin::sync {

class SyncNode {
 public:
  // The C interface always uses the limits of time_limits.h.
  struct Options {
    // How long one connection attempt may take before the peer counts as
    // unreachable.
    std::chrono::milliseconds connect_limit = kConnectLimit;
    // How long a request waits for the next byte of its answer.
    std::chrono::milliseconds inactivity_limit = kInactivityLimit;
    // How long shutdown waits for the answers still being given to end.
    std::chrono::milliseconds shutdown_limit = kShutdownLimit;
    net::EndpointConfig endpoint = {};
  };

  // Failed "a secret key is 32 bytes" unless the key has exactly 32 bytes;
  // checked before anything is started.
  static std::optional<SyncError> check_secret_key(std::span<const std::uint8_t> key);

  // Binds and starts answering. Failed with the endpoint layer's text when
  // binding fails.
  static Result<std::shared_ptr<SyncNode>> start(std::span<const std::uint8_t> secret_key,
                                                 std::shared_ptr<SongProvider> provider,
                                                 Options options);
  ~SyncNode();
  SyncNode(const SyncNode&) = delete;
  SyncNode& operator=(const SyncNode&) = delete;

  // 64 lower-case hex digits.
  std::string node_id() const;
  // This device's PeerAddress JSON as it stands now.
  std::string address() const;
  // Remembers where a device is; Failed with the JSON error's text.
  Result<void> add_peer_address(const std::string& json);

  // "direct" or "relay" for a connection this node opened to `peer`; none
  // when there is none or `peer` is not a device id.
  asio::awaitable<std::optional<std::string>> connection_kind(std::string peer);
  // True once the device is reachable from outside, false after `seconds`.
  asio::awaitable<bool> wait_until_online(std::uint32_t seconds);
  // Closes the endpoint with every connection, waits for the router to end
  // and for the connection and stream tasks (which then fail and log it)
  // for up to the shutdown limit; after that the host hears nothing more
  // from them. Never fails; later calls return at once.
  asio::awaitable<void> shutdown();

  asio::awaitable<Result<std::vector<SongEntry>>> fetch_catalog(std::string peer);
  // The catalog handed to `visitor` as it is read (fetch_lists.h).
  asio::awaitable<Result<void>> fetch_catalog(std::string peer, CatalogVisitor& visitor);
  asio::awaitable<Result<std::string>> fetch_details(std::string peer, std::string song_id);
  asio::awaitable<Result<std::vector<SourceEntry>>> fetch_sources(std::string peer);

  // The requesting side's connections, for the song transfer.
  PeerStreams& peers() { return peers_; }

 private:
  SyncNode(std::shared_ptr<net::Endpoint> endpoint, AsyncSongProvider provider, Options options);

  std::shared_ptr<net::Endpoint> endpoint_;
  AsyncSongProvider provider_;
  // Every connection and stream task of the two handlers.
  std::shared_ptr<runtime::TaskGroup> answers_ = std::make_shared<runtime::TaskGroup>();
  std::chrono::milliseconds shutdown_limit_;
  std::shared_ptr<ConnectionTable> table_ = std::make_shared<ConnectionTable>();
  std::shared_ptr<AddressBook> book_ = std::make_shared<AddressBook>();
  PeerStreams peers_;
  std::optional<runtime::JoinHandle<void>> router_;
  std::atomic<bool> shut_down_ = false;
};

}  // namespace tavorin::sync
