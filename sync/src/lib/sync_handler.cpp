#include "lib/sync_handler.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lib/frame.h"
#include "lib/quic_byte_stream.h"
#include "lib/song_sender.h"
#include "lib/spare_frame_memory.h"
#include "runtime/join_handle.h"

namespace tavorin::sync {

namespace {

constexpr const char* kLogPrefix = "answering a peer: ";
constexpr const char* kNoSongFile = "asked for a song it couldn't make a file of";

// The answer to a request for a list or a song's details, as one frame.
asio::awaitable<Result<std::string>> listed_answer(const AsyncSongProvider& provider, const Request& request) {
  if (const auto* catalog = std::get_if<request::Catalog>(&request)) {
    // Written on the pool while the host's answer is at hand, in this
    // worker's spare frame memory.
    std::string memory = take_spare_frame_text();
    co_return co_await provider.catalog_answer(catalog->unsplit, std::move(memory));
  }
  if (std::holds_alternative<request::Sources>(request)) {
    std::vector<SourceEntry> entries = co_await provider.sources();
    Response answer{response::Sources{std::move(entries)}};
    co_return encode_frame(answer);
  }
  const auto& details = std::get<request::Details>(request);
  std::optional<std::string> json = co_await provider.song_details(details.id);
  Response answer = json ? Response{response::Details{std::move(*json)}} : Response{response::Missing{}};
  co_return encode_frame(answer);
}

// Sends the answer and ends the stream. A list goes out with the stream's
// end in one write, so the asker has it all in as few packets as it takes;
// a song is written piece by piece, then finished.
asio::awaitable<Result<void>> answer(const AsyncSongProvider& provider, const std::shared_ptr<HashCache>& hashes,
                                     const Request& request, net::SendStream& send) {
  if (const auto* song = std::get_if<request::Song>(&request)) {
    std::optional<std::string> path = co_await provider.song_file(song->id);
    if (!path) provider.log(kNoSongFile);
    QuicByteWriter out(send);
    Result<void> sent = co_await send_song(out, std::move(path), *song, hashes);
    if (!sent) co_return sent;
    auto finished = co_await send.finish();
    if (!finished) co_return failure_of(finished.error());
    co_return Result<void>{};
  }
  Result<std::string> frame = co_await listed_answer(provider, request);
  if (!frame) co_return std::move(frame).error();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame->data());
  auto written = co_await send.write_final(std::span<const std::uint8_t>(bytes, frame->size()));
  keep_spare_frame_text(std::move(*frame));
  if (!written) co_return failure_of(written.error());
  co_return Result<void>{};
}

// A provider call that did not complete fails the answer with its text.
asio::awaitable<Result<void>> answer_or_fault(const AsyncSongProvider& provider,
                                              const std::shared_ptr<HashCache>& hashes, const Request& request,
                                              net::SendStream& send) {
  try {
    co_return co_await answer(provider, hashes, request, send);
  } catch (const std::exception& fault) {
    co_return SyncError::failed(fault.what());
  } catch (...) {
    co_return SyncError::failed(runtime::describe_task_fault(std::current_exception()));
  }
}

asio::awaitable<void> answer_stream(AsyncSongProvider provider, std::shared_ptr<HashCache> hashes,
                                    net::BiStream stream) {
  QuicByteReader in(stream.recv);
  Result<void> outcome;
  auto request = co_await read_frame<Request>(in);
  if (!request) {
    outcome = request.error();
  } else {
    outcome = co_await answer_or_fault(provider, hashes, *request, stream.send);
  }
  if (outcome) (void)co_await stream.send.stopped();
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
