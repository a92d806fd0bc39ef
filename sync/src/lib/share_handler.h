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

#include "lib/async_song_provider.h"
#include "net/connection.h"

namespace tavorin::sync {

class ShareHandler {
 public:
  explicit ShareHandler(AsyncSongProvider provider) : provider_(std::move(provider)) {}

  // Handles one incoming connection until it is closed or lost. Never fails.
  asio::awaitable<void> accept(net::Connection connection) const;

 private:
  AsyncSongProvider provider_;
};

}  // namespace tavorin::sync
