// ShareHandler: answers friends' devices on "tavorin/share/1".
//
// Any device may connect; nothing asks whether it belongs to the account.
// Every stream is answered by its own task, and only song requests are
// answered: the host's shared_song_file decides, per asking device and song,
// whether there is a file for it (none gives Missing and the log line "a
// friend's device asked for a song that isn't shared with it"). A catalog,
// sources or details request has its stream's answer reset with code 403 and
// is logged as "answering a friend's device: asked for more than a song";
// the connection goes on serving songs. Other problems reach the host's log
// as "answering a friend's device: " and the error's display text.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "lib/async_song_provider.h"
#include "lib/hash_cache.h"
#include "runtime/task_group.h"
#include "net/connection.h"

namespace tavorin::sync {

class ShareHandler {
 public:
  // Stream tasks run in `tasks`, which a node awaits when it shuts down;
  // songs' hashes are kept in `hashes`.
  ShareHandler(AsyncSongProvider provider, std::shared_ptr<runtime::TaskGroup> tasks, std::shared_ptr<HashCache> hashes)
      : provider_(std::move(provider)), tasks_(std::move(tasks)), hashes_(std::move(hashes)) {}

  // Handles one incoming connection until it is closed or lost. Never fails.
  asio::awaitable<void> accept(net::Connection connection) const;

 private:
  AsyncSongProvider provider_;
  std::shared_ptr<runtime::TaskGroup> tasks_;
  std::shared_ptr<HashCache> hashes_;
};

}  // namespace tavorin::sync
