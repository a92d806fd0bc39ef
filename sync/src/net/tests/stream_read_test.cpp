// Reading a stream over real endpoints: a waiting reader's buffer takes the
// bytes as they arrive, whatever its size, and a read that is cancelled takes
// nothing, so the next read continues where the stream stood.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>

#include "net/endpoint.h"
#include "net/tests/connected_pair.h"
#include "testkit/net_loop.h"

namespace tavorin::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class StreamReadTest : public ConnectedPairTest {
 protected:
  // Writes `data` on a new stream from the client in `block`-sized writes,
  // pausing now and then so that the reader waits with an empty stream. With
  // `read_so_far` (the reader's count) a pause begins only once the reader
  // has everything written, however slow it is (under a sanitizer, say).
  void send(std::vector<uint8_t> data, size_t block, std::shared_ptr<std::atomic<size_t>> read_so_far = nullptr) {
    asio::co_spawn(
        loop.executor(),
        [c = *writer, data = std::move(data), block, read_so_far]() mutable -> asio::awaitable<void> {
          auto stream = co_await c.open_bi();
          if (!stream) co_return;
          for (size_t at = 0; at < data.size(); at += block) {
            auto piece = std::span<const uint8_t>(data).subspan(at, std::min(block, data.size() - at));
            if (!co_await stream->send.write_all(piece)) co_return;
            if ((at / block) % 7 == 3) {
              asio::steady_timer pause(co_await asio::this_coro::executor);
              while (read_so_far && *read_so_far < at + piece.size()) {
                pause.expires_after(1ms);
                co_await pause.async_wait(asio::use_awaitable);
              }
              pause.expires_after(2ms);
              co_await pause.async_wait(asio::use_awaitable);
            }
          }
          (void)co_await stream->send.finish();
          (void)co_await stream->send.stopped();
        },
        asio::detached);
  }
};

// Every buffer size gets the stream whole and in order, each read no more
// than its buffer holds: smaller than a packet, a packet, and larger than
// what arrives in one batch.
TEST_F(StreamReadTest, ReadersOfEverySizeGetTheStreamInOrder) {
  const size_t kTotal = 3u << 20;
  for (size_t buffer_size : {size_t{1}, size_t{700}, size_t{1452}, size_t{4096}, size_t{65536}, size_t{(1u << 20) + 3}}) {
    SCOPED_TRACE(buffer_size);
    const auto data = testkit::pattern(buffer_size == 1 ? kTotal / 16 : kTotal, static_cast<uint32_t>(buffer_size));
    send(data, 256 * 1024);
    std::vector<uint8_t> got;
    bool oversized = false;
    loop.run([&]() -> asio::awaitable<void> {
      auto stream = co_await reader->accept_bi();
      if (!stream) co_return;
      std::vector<uint8_t> buffer(buffer_size);
      for (;;) {
        auto n = co_await stream->recv.read_some(buffer);
        if (!n || *n == 0) break;
        if (*n > buffer.size()) oversized = true;
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    }());
    EXPECT_FALSE(oversized);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

// Reads raced against short timers and cancelled at any moment while bytes
// stream in: the results of all of them, cancelled ones included, put the
// stream together whole; a cancelled read takes nothing from the stream.
TEST_F(StreamReadTest, CancelledReadsLoseNothing) {
  const auto data = testkit::pattern(8u << 20, 3);
  auto read_so_far = std::make_shared<std::atomic<size_t>>(0);
  send(data, 64 * 1024, read_so_far);
  std::vector<uint8_t> got;
  size_t cancelled = 0;
  std::string failure;
  loop.run([&]() -> asio::awaitable<void> {
    auto stream = co_await reader->accept_bi();
    if (!stream) co_return;
    // The read and its timer complete on one strand: a parallel group's
    // cancellation is not safe between threads.
    auto executor = asio::make_strand(co_await asio::this_coro::executor);
    std::vector<uint8_t> buffer(256 * 1024);
    // SIZE_MAX for a failed read; its text is kept.
    auto read_once = [&]() -> asio::awaitable<size_t> {
      auto n = co_await stream->recv.read_some(buffer);
      if (n) co_return *n;
      if (n.error().message() != "reading was cancelled") failure = n.error().message();
      co_return SIZE_MAX;
    };
    for (int round = 0;; ++round) {
      asio::steady_timer timer(executor, std::chrono::microseconds(50 + (round % 9) * 150));
      auto reading = asio::co_spawn(executor, read_once(), asio::experimental::deferred);
      auto waiting = timer.async_wait(asio::experimental::deferred);
      auto group = asio::experimental::make_parallel_group(std::move(reading), std::move(waiting));
      auto [order, read_error, n, timer_error] =
          co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)timer_error;
      if (read_error || !failure.empty()) co_return;
      if (n == SIZE_MAX) {
        ++cancelled;
        continue;
      }
      if (n == 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      *read_so_far = got.size();
    }
  }());
  EXPECT_EQ(failure, "");
  EXPECT_GT(cancelled, 0u);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace tavorin::net
