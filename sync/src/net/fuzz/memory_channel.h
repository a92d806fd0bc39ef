// MemoryChannel: a relay connection in memory, for fuzzing either side of a
// relay session. What the far side "sends" is appended with give(); what
// the near side writes goes to a sink. Reads wait for bytes until finish().
// One thread (an io_context run by the fuzz target) uses it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "net/relay/relay_channel.h"

namespace tavorin::net::fuzzing {

// Plays the far side of a relay connection from a byte queue, so session code can run without a
// socket. The fuzz target shares the Wire with the channel: it queues input and says when it ends,
// while the channel's coroutines copy bytes out and park on the Wire's timer when there are too
// few. Adding bytes, finishing and closing each cancel that timer, and the woken reader checks the
// state again. Closing wins over unread bytes; the end of input counts only when those left cannot
// fill the request.
class MemoryChannel final : public relay::RelayChannel {
 public:
  struct Wire {
    explicit Wire(asio::any_io_executor executor) : signal(executor) {
      // The timer is a wake-up signal, not a delay: it is set never to expire by itself, so a wait
      // goes on until it is cancelled.
      signal.expires_at(asio::steady_timer::time_point::max());
    }
    std::vector<uint8_t> in;
    // Offset of the first unread byte in `in`. Consumed bytes stay in the vector; read <=
    // in.size() must hold or the subtractions below wrap.
    size_t read = 0;
    bool finished = false;
    bool closed = false;
    asio::steady_timer signal;
    std::function<void(std::span<const uint8_t>)> sink;

    void give(std::span<const uint8_t> bytes) {
      in.insert(in.end(), bytes.begin(), bytes.end());
      signal.cancel();
    }
    void finish() {
      finished = true;
      signal.cancel();
    }
  };

  explicit MemoryChannel(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}

  asio::awaitable<std::error_code> read_exact(std::span<uint8_t> into) override {
    // Waits for the whole amount before taking any. With 8 bytes wanted, a give() of 5 wakes the
    // loop and it waits again; 3 more let it copy. If finish() follows the 5, the result is eof
    // and the 5 stay unread.
    while (!wire_->closed && wire_->in.size() - wire_->read < into.size()) {
      if (wire_->finished) co_return asio::error::eof;
      wire_->signal.expires_at(asio::steady_timer::time_point::max());
      co_await wire_->signal.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (wire_->closed) co_return asio::error::operation_aborted;
    std::memcpy(into.data(), wire_->in.data() + wire_->read, into.size());
    wire_->read += into.size();
    co_return std::error_code();
  }
  asio::awaitable<std::error_code> read_some(std::span<uint8_t> into, size_t& got) override {
    got = 0;
    while (!wire_->closed && wire_->in.size() == wire_->read) {
      if (wire_->finished) co_return asio::error::eof;
      wire_->signal.expires_at(asio::steady_timer::time_point::max());
      co_await wire_->signal.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (wire_->closed) co_return asio::error::operation_aborted;
    got = std::min(into.size(), wire_->in.size() - wire_->read);
    std::memcpy(into.data(), wire_->in.data() + wire_->read, got);
    wire_->read += got;
    co_return std::error_code();
  }
  size_t read_now(std::span<uint8_t> into) override {
    if (wire_->closed) return 0;
    const size_t n = std::min(into.size(), wire_->in.size() - wire_->read);
    std::memcpy(into.data(), wire_->in.data() + wire_->read, n);
    wire_->read += n;
    return n;
  }
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> bytes) override {
    if (wire_->closed) co_return asio::error::broken_pipe;
    if (wire_->sink) wire_->sink(bytes);
    co_return std::error_code();
  }
  void close() override {
    wire_->closed = true;
    wire_->signal.cancel();
  }
  void abort() override { close(); }
  std::string peer_text() const override { return "memory"; }

 private:
  std::shared_ptr<Wire> wire_;
};

}  // namespace tavorin::net::fuzzing
