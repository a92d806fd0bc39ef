/*
 * Accepts the streams of one connection and answers each in its own task, so a long song doesn't
 * hold up the next request. A task reads one request frame, asks the provider for the file this
 * peer may have, sends it and ends the stream. Errors travel up as values to answer_stream, which
 * logs them.
 */
#include "lib/share_handler.h"

#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "lib/frame.h"
#include "lib/quic_byte_stream.h"
#include "lib/song_sender.h"
#include "lib/sync_handler.h"
#include "runtime/join_handle.h"

namespace tavorin::sync {

namespace {

constexpr const char* kLogPrefix = "answering a friend's device: ";
// Logged without kLogPrefix, since the stream it concerns doesn't fail.
constexpr const char* kNotShared = "a friend's device asked for a song that isn't shared with it";
constexpr const char* kMoreThanASong = "asked for more than a song";

// Sends the song the host shares with `peer`, or Missing. A provider call
// that did not complete fails the answer with its text.
asio::awaitable<Result<void>> send_shared_song(const AsyncSongProvider& provider,
                                               const std::shared_ptr<HashCache>& hashes, const std::string& peer,
                                               const request::Song& song, ByteWriter& out) {
  std::optional<std::string> path;
  try {
    path = co_await provider.shared_song_file(peer, song.id);
  } catch (const std::exception& fault) {
    co_return SyncError::failed(fault.what());
  } catch (...) {
    co_return SyncError::failed(runtime::describe_task_fault(std::current_exception()));
  }
  // No path is not an error: send_song then writes Missing, and the stream ends normally.
  if (!path) provider.log(kNotShared);
  co_return co_await send_song(out, std::move(path), song, hashes);
}

asio::awaitable<Result<void>> answer(const AsyncSongProvider& provider, const std::shared_ptr<HashCache>& hashes,
                                     const std::string& peer, net::BiStream& stream) {
  QuicByteReader in(stream.recv);
  QuicByteWriter out(stream.send);
  Result<Request> request = co_await read_frame<Request>(in);
  if (!request) co_return std::move(request).error();
  const auto* song = std::get_if<request::Song>(&*request);
  if (song == nullptr) {
    // The refusal is the error to report, so the reset's own result is ignored.
    auto reset = co_await stream.send.reset(kRefusalCode);
    (void)reset;
    co_return SyncError::failed(kMoreThanASong);
  }
  Result<void> sent = co_await send_shared_song(provider, hashes, peer, *song, out);
  if (!sent) co_return sent;
  auto finished = co_await stream.send.finish();
  if (!finished) co_return failure_of(finished.error());
  // Keeps the task running until delivery is settled, so a shutdown that awaits the task group
  // waits for the last bytes too.
  auto stopped = co_await stream.send.stopped();
  (void)stopped;  // the peer has everything, or gave up: either way we are done
  co_return Result<void>{};
}

// Takes its parameters by value: the task runs on after accept's loop has moved on, and answer
// only borrows them from this frame.
asio::awaitable<void> answer_stream(AsyncSongProvider provider, std::shared_ptr<HashCache> hashes, std::string peer,
                                    net::BiStream stream) {
  Result<void> outcome = co_await answer(provider, hashes, peer, stream);
  // A failed stream is dropped as it is, which resets what was not reset.
  if (!outcome) provider.log(kLogPrefix + outcome.error().display());
}

}  // namespace

asio::awaitable<void> ShareHandler::accept(net::Connection connection) const {
  const std::string peer = connection.remote_id().to_string();
  for (;;) {
    auto stream = co_await connection.accept_bi();
    // A closed or lost connection ends the loop here; tasks already spawned are left to finish by
    // themselves.
    if (!stream) co_return;
    tasks_->spawn(answer_stream(provider_, hashes_, peer, std::move(stream).value()));
  }
}

}  // namespace tavorin::sync
