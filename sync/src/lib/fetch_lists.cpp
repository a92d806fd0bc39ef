/*
 * Each function builds one request, sends it through PeerStreams::ask and checks that the answer
 * is of the expected kind. Errors from ask are passed on unchanged, while an answer of the wrong
 * kind becomes a failure worded for that request. The catalog is read entry by entry through a
 * visitor, and the vector form is that same path with a collecting visitor.
 */
#include "lib/fetch_lists.h"

#include <functional>
#include <string_view>
#include <variant>

namespace tavorin::sync {

asio::awaitable<Result<void>> fetch_catalog(PeerStreams& peers, std::string peer, CatalogVisitor& visitor) {
  Request request{request::Catalog{.unsplit = true}};
  bool listed = false;
  // Captures locals by reference, which holds because this coroutine's frame outlives the awaited
  // ask.
  const std::function<Result<void>(std::string_view)> take = [&visitor, &listed](std::string_view body) -> Result<void> {
    Result<bool> read = read_catalog_response(body, visitor);
    if (!read) return std::move(read).error();
    // False for a body that was read without error but is no catalog; that is reported after ask
    // returns.
    listed = *read;
    return Result<void>{};
  };
  auto answered = co_await peers.ask(peer, std::move(request), take);
  if (!answered) co_return std::move(answered).error();
  if (!listed) co_return SyncError::failed("an answer that isn't a song list");
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<SongEntry>>> fetch_catalog(PeerStreams& peers, std::string peer) {
  CatalogEntries catalog;
  auto fetched = co_await fetch_catalog(peers, std::move(peer), catalog);
  // Entries collected before a failure are dropped with the local catalog.
  if (!fetched) co_return std::move(fetched).error();
  co_return std::move(catalog.entries);
}

asio::awaitable<Result<std::string>> fetch_details(PeerStreams& peers, std::string peer, std::string song_id) {
  Request request{request::Details{.id = std::move(song_id)}};
  auto response = co_await peers.ask(peer, std::move(request));
  if (!response) co_return std::move(response).error();
  // A member is not moved implicitly by co_return, hence the explicit move of the JSON.
  if (auto* details = std::get_if<response::Details>(&*response)) co_return std::move(details->json);
  if (std::holds_alternative<response::Missing>(*response)) co_return SyncError::not_found();
  co_return SyncError::failed("an answer that isn't a song's details");
}

asio::awaitable<Result<std::vector<SourceEntry>>> fetch_sources(PeerStreams& peers, std::string peer) {
  Request request{request::Sources{}};
  auto response = co_await peers.ask(peer, std::move(request));
  if (!response) co_return std::move(response).error();
  if (auto* sources = std::get_if<response::Sources>(&*response)) co_return std::move(sources->entries);
  co_return SyncError::failed("an answer that isn't a list of sources");
}

}  // namespace tavorin::sync
