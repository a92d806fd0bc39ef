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
#include "lib/song_entry_view.h"

namespace tavorin::sync {

asio::awaitable<Result<std::vector<SongEntry>>> fetch_catalog(PeerStreams& peers, std::string peer);
// The same catalog handed to `visitor` as it is read from the answer's frame
// (read_catalog_response), for a caller that turns it into something else
// at once.
asio::awaitable<Result<void>> fetch_catalog(PeerStreams& peers, std::string peer, CatalogVisitor& visitor);
// NotFound when the peer answers Missing.
asio::awaitable<Result<std::string>> fetch_details(PeerStreams& peers, std::string peer, std::string song_id);
asio::awaitable<Result<std::vector<SourceEntry>>> fetch_sources(PeerStreams& peers, std::string peer);

}  // namespace tavorin::sync
