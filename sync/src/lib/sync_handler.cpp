#include "lib/sync_handler.h"

#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "lib/frame.h"
#include "lib/quic_byte_stream.h"
#include "lib/song_sender.h"
#include "runtime/join_handle.h"

namespace tavorin::sync {

namespace {

constexpr const char* kLogPrefix = "answering a peer: ";
constexpr const char* kNoSongFile = "asked for a song it couldn't make a file of";

asio::awaitable<Result<void>> answer(const AsyncSongProvider& provider, const std::shared_ptr<HashCache>& hashes,
                                     const Request& request, ByteWriter& out) {
  if (const auto* catalog = std::get_if<request::Catalog>(&request)) {
    std::vector<SongEntry> entries = co_await provider.catalog();
    if (!catalog->unsplit) std::erase_if(entries, [](const SongEntry& entry) { return entry.needs_split; });
    Response answer{response::Catalog{std::move(entries)}};
    co_return co_await write_frame(out, answer);
  }
  if (std::holds_alternative<request::Sources>(request)) {
    std::vector<SourceEntry> entries = co_await provider.sources();
    Response answer{response::Sources{std::move(entries)}};
    co_return co_await write_frame(out, answer);
  }
  if (const auto* details = std::get_if<request::Details>(&request)) {
    std::optional<std::string> json = co_await provider.song_details(details->id);
    Response answer = json ? Response{response::Details{std::move(*json)}} : Response{response::Missing{}};
    co_return co_await write_frame(out, answer);
  }
  const auto& song = std::get<request::Song>(request);
  std::optional<std::string> path = co_await provider.song_file(song.id);
  if (!path) provider.log(kNoSongFile);
  co_return co_await send_song(out, std::move(path), song, hashes);
}

// A provider call that did not complete fails the answer with its text.
asio::awaitable<Result<void>> answer_or_fault(const AsyncSongProvider& provider,
                                              const std::shared_ptr<HashCache>& hashes, const Request& request,
                                              ByteWriter& out) {
  try {
    co_return co_await answer(provider, hashes, request, out);
  } catch (const std::exception& fault) {
    co_return SyncError::failed(fault.what());
  } catch (...) {
    co_return SyncError::failed(runtime::describe_task_fault(std::current_exception()));
  }
}

asio::awaitable<void> answer_stream(AsyncSongProvider provider, std::shared_ptr<HashCache> hashes,
                                    net::BiStream stream) {
  QuicByteReader in(stream.recv);
  QuicByteWriter out(stream.send);
  Result<void> outcome;
  auto request = co_await read_frame<Request>(in);
  if (!request) {
    outcome = request.error();
  } else {
    outcome = co_await answer_or_fault(provider, hashes, *request, out);
  }
  if (outcome) {
    auto finished = co_await stream.send.finish();
    if (finished) {
      (void)co_await stream.send.stopped();
    } else {
      outcome = failure_of(finished.error());
    }
  }
  // A failed stream is dropped as it is, which resets it.
  if (!outcome) provider.log(kLogPrefix + outcome.error().display());
}

}  // namespace

asio::awaitable<void> SyncHandler::accept(net::Connection connection) const {
  bool allowed = false;
  std::string peer = connection.remote_id().to_string();
  try {
    allowed = co_await provider_.is_allowed(peer);
  } catch (...) {
    allowed = false;  // an unanswered question admits nobody
  }
  if (!allowed) {
    connection.close(kRefusalCode, kRefusalReason);
    co_return;
  }
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    tasks_->spawn(answer_stream(provider_, hashes_, std::move(stream).value()));
  }
}

}  // namespace tavorin::sync
