// ShareHandler: the handler for "tavorin/share/1", on which friends' devices
// ask for songs shared with them. For now it answers no request: every stream
// has its answer reset with code 403.
#pragma once

#include <asio/awaitable.hpp>

#include "binding/callback_async.h"
#include "net/connection.h"

namespace tavorin::sync {

class ShareHandler {
 public:
  explicit ShareHandler(binding::AsyncSongProvider provider) : provider_(std::move(provider)) {}

  // Handles one incoming connection until it is closed or lost. Never fails.
  asio::awaitable<void> accept(net::Connection connection) const;

 private:
  binding::AsyncSongProvider provider_;
};

}  // namespace tavorin::sync
