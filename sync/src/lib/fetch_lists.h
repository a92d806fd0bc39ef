// The list requests to another of the account's devices: its catalog (songs
// waiting for a split included), a song's details, its music servers. Each is
// one request on a new stream of "tavorin/sync/1" (PeerStreams::ask); an
// answer of another kind fails with the request's own message.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "lib/peer_streams.h"
#include "lib/records.h"

namespace tavorin::sync {

asio::awaitable<Result<std::vector<SongEntry>>> fetch_catalog(PeerStreams& peers, std::string peer);
// NotFound when the peer answers Missing.
asio::awaitable<Result<std::string>> fetch_details(PeerStreams& peers, std::string peer, std::string song_id);
asio::awaitable<Result<std::vector<SourceEntry>>> fetch_sources(PeerStreams& peers, std::string peer);

}  // namespace tavorin::sync
