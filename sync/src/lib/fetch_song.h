// fetch_song and fetch_shared_song: a song file from another device into a
// path the host chose, on the node's connections. The protocol decides whom
// the node asks: "tavorin/sync/1" one of the account's own devices,
// "tavorin/share/1" a friend's device (OldVersion when it does not offer
// sharing). How the bytes are received and checked is song_receiver.h.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "lib/result.h"
#include "lib/song_receiver.h"
#include "lib/sync_node.h"

namespace tavorin::sync {

// Failed "not a device id" for a bad `peer`, before any file or network
// work. Runs on the node runtime; `node` stays alive until it ends.
asio::awaitable<Result<void>> fetch_song(std::shared_ptr<SyncNode> node, std::string protocol, std::string peer,
                                         std::string song_id, std::string dest, ProgressReport progress);

}  // namespace tavorin::sync
