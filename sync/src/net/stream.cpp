/*
 * Runs the operations of a stream's two halves on the session's strand. Each half holds a shared
 * StreamHandle; a single operation copies that pointer into a lambda, and runtime::on_strand runs
 * the lambda there with a completion that the Session call receives. The longer reads are loops
 * over read_some. A half without a handle, default-made or moved from, answers with an error
 * instead of reaching a session.
 */
#include "net/stream.h"

#include "runtime/on_strand.h"
#include "net/session.h"

namespace tavorin::net {
namespace {

// Being a coroutine, this lets callers that are plain functions report the failure through the
// awaitable, so it shows up only when awaited.
template <class T>
asio::awaitable<T> no_stream() {
  co_return Error("no stream");
}

}  // namespace

SendStream::SendStream(std::shared_ptr<StreamHandle> handle) : handle_(std::move(handle)) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // `old` takes the current handle and its destructor posts drop_send at the end of this block;
    // assigning over handle_ directly would release it without telling the session. The self-check
    // keeps `a = std::move(a)` from dropping a live stream.
    SendStream old(std::move(*this));
    handle_ = std::move(other.handle_);
  }
  return *this;
}

SendStream::~SendStream() {
  if (!handle_) return;
  auto h = std::move(handle_);
  auto s = h->session;
  // A destructor cannot wait for the strand, so the drop is posted, and the captures keep handle
  // and session alive until it runs.
  asio::post(s->strand(), [h, s] { s->drop_send(h); });
}

int64_t SendStream::id() const { return handle_ ? handle_->stream->id : -1; }

// Only the span is captured: the caller keeps the bytes valid until the operation completes.
asio::awaitable<Result<void>> SendStream::write_all(std::span<const uint8_t> data) {
  auto h = handle_;
  if (!h) return no_stream<Result<void>>();
  return runtime::on_strand<Result<void>>(h->session->strand(),
                                             [h, data](auto done) { h->session->write(h, data, false, std::move(done)); });
}

asio::awaitable<Result<void>> SendStream::write_final(std::span<const uint8_t> data) {
  auto h = handle_;
  if (!h) return no_stream<Result<void>>();
  return runtime::on_strand<Result<void>>(h->session->strand(),
                                             [h, data](auto done) { h->session->write(h, data, true, std::move(done)); });
}

asio::awaitable<Result<void>> SendStream::write_shared(const std::shared_ptr<const std::vector<uint8_t>>& bytes) {
  auto h = handle_;
  if (!h) return no_stream<Result<void>>();
  // `bytes` goes along as the owner of the span made from it. It is dereferenced on the strand, so
  // it must not be null.
  auto start = [h, bytes](auto done) {
    std::span<const uint8_t> data(*bytes);
    h->session->write(h, data, false, std::move(done), bytes);
  };
  return runtime::on_strand<Result<void>>(h->session->strand(), std::move(start));
}

asio::awaitable<Result<void>> SendStream::finish() {
  auto h = handle_;
  if (!h) return no_stream<Result<void>>();
  return runtime::on_strand<Result<void>>(h->session->strand(),
                                             [h](auto done) { h->session->finish(h, std::move(done)); });
}

asio::awaitable<Result<void>> SendStream::reset(uint64_t code) {
  auto h = handle_;
  if (!h) return no_stream<Result<void>>();
  return runtime::on_strand<Result<void>>(h->session->strand(),
                                             [h, code](auto done) { h->session->reset(h, code, std::move(done)); });
}

asio::awaitable<Result<std::optional<uint64_t>>> SendStream::stopped() {
  auto h = handle_;
  if (!h) return no_stream<Result<std::optional<uint64_t>>>();
  return runtime::on_strand<Result<std::optional<uint64_t>>>(
      h->session->strand(), [h](auto done) { h->session->stopped(h, std::move(done)); });
}

RecvStream::RecvStream(std::shared_ptr<StreamHandle> handle) : handle_(std::move(handle)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    RecvStream old(std::move(*this));
    handle_ = std::move(other.handle_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  if (!handle_) return;
  auto h = std::move(handle_);
  auto s = h->session;
  asio::post(s->strand(), [h, s] { s->drop_recv(h); });
}

int64_t RecvStream::id() const { return handle_ ? handle_->stream->id : -1; }

asio::awaitable<Result<size_t>> RecvStream::read_some(std::span<uint8_t> out) {
  auto h = handle_;
  if (!h) return no_stream<Result<size_t>>();
  return runtime::on_strand<Result<size_t>>(h->session->strand(),
                                               [h, out](auto done) { h->session->read(h, out, std::move(done)); });
}

// Uses this object again after each suspension, so the half must outlive the call. An empty `out`
// succeeds without reading.
asio::awaitable<Result<void>> RecvStream::read_exact(std::span<uint8_t> out) {
  while (!out.empty()) {
    auto n = co_await read_some(out);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return Error("the stream ended early");
    out = out.subspan(*n);
  }
  co_return Result<void>();
}

asio::awaitable<Result<std::vector<uint8_t>>> RecvStream::read_to_end(size_t limit) {
  std::vector<uint8_t> out;
  size_t chunk = 64 * 1024;
  for (;;) {
    size_t at = out.size();
    out.resize(at + chunk);
    // The span is made anew each round because resize may move the storage.
    auto n = co_await read_some(std::span(out).subspan(at));
    if (!n) co_return std::move(n).error();
    out.resize(at + *n);
    if (*n == 0) co_return out;
    // Checked after the end test, so exactly `limit` bytes pass: with limit 100, 100 bytes go
    // round again and the next read's 0 returns them, while 101 fail here.
    if (out.size() > limit) co_return Error("the stream is longer than " + std::to_string(limit) + " bytes");
  }
}

asio::awaitable<Result<void>> RecvStream::stop(uint64_t code) {
  auto h = handle_;
  if (!h) return no_stream<Result<void>>();
  return runtime::on_strand<Result<void>>(h->session->strand(),
                                             [h, code](auto done) { h->session->stop(h, code, std::move(done)); });
}

}  // namespace tavorin::net
