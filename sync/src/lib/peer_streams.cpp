/*
 * Sends a request to another device and hands back its answer, over QUIC connections that are kept
 * for reuse. ask parses the peer, open_stream gets a connection from connect and opens a stream on
 * it, and the response body goes to a callback. Connections sit in the shared table under device
 * and protocol: dial stores them, and open_stream removes one that no longer yields a stream.
 * Failures after connecting are read against the connection's close reason, so a refusal outranks
 * the stream's own error.
 */
#include "lib/peer_streams.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/frame.h"
#include "lib/inactivity_limit.h"
#include "lib/protocols.h"
#include "lib/quic_byte_stream.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavorin::sync {

using namespace asio::experimental::awaitable_operators;

namespace {

// Collects what a frame writer writes, so that it can go out in one piece.
class BufferWriter final : public ByteWriter {
 public:
  // Appends without suspending, so the pieces of a frame end up contiguous in the order they were
  // written.
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    co_return Result<void>{};
  }
  // The span points into the vector, and a later write_all may move that memory, so take it only
  // once the frame is complete.
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

Result<net::EndpointId> parse_peer(const std::string& peer) {
  auto id = net::EndpointId::parse(peer);
  if (!id) return SyncError::failed("not a device id");
  return *id;
}

SyncError refusal_or(const net::Connection& connection, SyncError failure) {
  // A connection that has not closed has no reason, and the failure then passes through as it
  // came.
  auto reason = connection.close_reason();
  if (reason && reason->to_string().find("403") != std::string::npos) return SyncError::not_allowed();
  return failure;
}

asio::awaitable<Result<net::Connection>> PeerStreams::connect(const net::EndpointId& peer,
                                                              const std::string& protocol) {
  const ConnectionTable::Key key{peer, protocol};
  // A connection with a close reason counts as absent, so a dead entry leads to a new dial without
  // being removed first. This lookup is made before taking the lock, so a caller with a live
  // connection does not wait behind an attempt.
  if (auto cached = table_->find(key); cached && !cached->close_reason()) co_return *cached;
  auto guard = co_await table_->attempts(key).scoped_lock();
  // Whoever held the lock before may have connected meanwhile.
  if (auto cached = table_->find(key); cached && !cached->close_reason()) co_return *cached;
  // The guard is held until this coroutine ends, so it covers the dial and its store. Released
  // earlier, a waiter could look before the store and dial a second time.
  co_return co_await dial(peer, protocol);
}

asio::awaitable<Result<net::Connection>> PeerStreams::dial(const net::EndpointId& peer, const std::string& protocol) {
  auto known = book_->find(peer);
  auto attempt = known ? endpoint_->connect(*known, protocol) : endpoint_->connect(peer, protocol);
  asio::steady_timer timer(co_await asio::this_coro::executor, limits_.connect);
  // The first to finish cancels the other: index 0 is the attempt's result, index 1 the expired
  // timer. A failed attempt is also a value at index 0, so it ends the wait at once.
  auto outcome = co_await (std::move(attempt) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return SyncError::unreachable();
  auto& connected = std::get<0>(outcome);
  if (!connected) {
    // Only the share protocol tells a missing common protocol apart; for the sync protocol the
    // same error is Unreachable.
    if (protocol == kShareProtocol && connected.error().is_no_common_protocol()) co_return SyncError::old_version();
    co_return SyncError::unreachable();
  }
  table_->store({peer, protocol}, *connected);
  co_return *connected;
}

asio::awaitable<Result<PeerStream>> PeerStreams::open_stream(const net::EndpointId& peer,
                                                             const std::string& protocol) {
  auto connection = co_await connect(peer, protocol);
  if (!connection) co_return std::move(connection).error();
  auto stream = co_await connection->open_bi();
  if (stream) co_return PeerStream{*connection, std::move(stream).value()};
  // A refusal returns at once and leaves the table as it is; any other failure falls through to
  // the retry.
  if (SyncError refused = refusal_or(*connection, failure_of(stream.error()));
      refused.kind() == SyncError::Kind::NotAllowed) {
    co_return refused;
  }

  // The cached connection is stale: forget it and try once on a fresh one.
  table_->remove({peer, protocol}, *connection);
  connection = co_await connect(peer, protocol);
  if (!connection) co_return std::move(connection).error();
  stream = co_await connection->open_bi();
  // A second failure is reported, not retried, so one call opens at most two streams.
  if (!stream) co_return refusal_or(*connection, failure_of(stream.error()));
  co_return PeerStream{*connection, std::move(stream).value()};
}

asio::awaitable<Result<Response>> PeerStreams::ask(const std::string& peer, Request request) {
  std::optional<Response> response;
  const std::function<Result<void>(std::string_view)> parse = [&response](std::string_view body) -> Result<void> {
    Result<Response> parsed = parse_response(body);
    if (!parsed) return std::move(parsed).error();
    response = std::move(parsed).value();
    return Result<void>{};
  };
  Result<void> asked = co_await ask(peer, std::move(request), parse);
  if (!asked) co_return std::move(asked).error();
  // Relies on a successful ask having run the callback, which sets the value whenever it succeeds.
  co_return std::move(*response);
}

asio::awaitable<Result<void>> PeerStreams::ask(const std::string& peer, Request request,
                                               const std::function<Result<void>(std::string_view body)>& take) {
  auto id = parse_peer(peer);
  if (!id) co_return std::move(id).error();
  auto opened = co_await open_stream(*id, kSyncProtocol);
  if (!opened) co_return std::move(opened).error();
  net::BiStream& stream = opened->stream;

  // The request and the stream's end go in one write. Finished separately,
  // a requester resumed late could find the answerer already done: it has
  // the whole frame, answers, and stops reading before the end arrives, and
  // the late finish would fail on that stop although the answer is there.
  BufferWriter frame;
  auto encoded = co_await write_frame(frame, request);
  // Nothing has been sent yet, so an encoding failure is returned as it is, without consulting the
  // connection.
  if (!encoded) co_return std::move(encoded).error();
  auto written = co_await stream.send.write_final(frame.bytes());
  if (!written) co_return refusal_or(opened->connection, failure_of(written.error()));

  QuicByteReader quic_in(stream.recv);
  // The callback ends a waiting read by stopping the stream. quic_in is declared first so that it
  // is destroyed after the limiter, which refers to it.
  InactivityLimitedReader in(quic_in, limits_.inactivity, [&quic_in] { quic_in.stop_soon(); });
  auto answered = co_await read_frame_body(in, take);
  if (!answered) co_return refusal_or(opened->connection, std::move(answered).error());
  co_return Result<void>{};
}

}  // namespace tavorin::sync
