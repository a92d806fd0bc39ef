// SyncHandler: answers the account's own devices on "tavorin/sync/1".
//
// A connection is admitted once, by asking the host's is_allowed; a refused
// (or unanswered) device has its connection closed with 403 "not this
// account's device" and nothing is logged. Every stream of an admitted
// connection is answered by its own task: catalog, sources, details, song.
// Problems while answering reach the host's log as one line each.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>

#include <memory>

#include "lib/async_song_provider.h"
#include "lib/hash_cache.h"
#include "runtime/task_group.h"
#include "net/connection.h"

namespace tavorin::sync {

inline constexpr std::uint64_t kRefusalCode = 403;
inline constexpr const char* kRefusalReason = "not this account's device";

class SyncHandler {
 public:
  // Stream tasks run in `tasks`, which a node awaits when it shuts down;
  // songs' hashes are kept in `hashes`.
  SyncHandler(AsyncSongProvider provider, std::shared_ptr<runtime::TaskGroup> tasks, std::shared_ptr<HashCache> hashes)
      : provider_(std::move(provider)), tasks_(std::move(tasks)), hashes_(std::move(hashes)) {}

  // Handles one incoming connection until it is closed or lost. Never fails.
  asio::awaitable<void> accept(net::Connection connection) const;

 private:
  AsyncSongProvider provider_;
  std::shared_ptr<runtime::TaskGroup> tasks_;
  std::shared_ptr<HashCache> hashes_;
};

}  // namespace tavorin::sync
