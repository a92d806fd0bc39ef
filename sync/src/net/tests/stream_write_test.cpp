// Writing without a copy over real endpoints: a buffer handed to
// write_shared is sent from where it is, held until the peer has
// acknowledged it and then let go, counted against the send bounds like
// copied bytes; a reset lets it go at once.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

#include "net/endpoint.h"
#include "net/tests/connected_pair.h"
#include "net/quic/byte_queue.h"
#include "net/quic/quic_settings.h"
#include "testkit/net_loop.h"

namespace tavorin::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Shared = std::shared_ptr<const std::vector<uint8_t>>;

class StreamWriteTest : public ConnectedPairTest {
 protected:
  static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Reads the next stream the server accepts to its end.
  std::vector<uint8_t> read_stream() {
    std::vector<uint8_t> got;
    loop.run([&]() -> asio::awaitable<void> {
      auto stream = co_await reader->accept_bi();
      if (!stream) co_return;
      auto all = co_await stream->recv.read_to_end(64u << 20);
      if (all) got = std::move(*all);
    }());
    return got;
  }

};

// One buffer written many times, between copied writes and a buffer of an
// odd size: the peer gets the stream intact, the memory held stays within
// the stream's send buffer and one buffer, and once all is acknowledged
// every buffer is let go and nothing stays counted.
TEST_F(StreamWriteTest, SharedBuffersArriveIntactAndAreLetGoOnceAcknowledged) {
  const Shared block = std::make_shared<const std::vector<uint8_t>>(testkit::pattern(1u << 20, 1));
  const Shared odd = std::make_shared<const std::vector<uint8_t>>(testkit::pattern(70001, 2));
  const auto copied = testkit::pattern(5000, 3);
  std::vector<uint8_t> expected;
  bool written = false;
  asio::co_spawn(
      loop.executor(),
      [&, c = *writer]() mutable -> asio::awaitable<void> {
        auto stream = co_await c.open_bi();
        if (!stream) co_return;
        for (int i = 0; i < 12; ++i) {
          if (!co_await stream->send.write_shared(block)) co_return;
          if (i % 4 == 1 && !co_await stream->send.write_all(copied)) co_return;
        }
        if (!co_await stream->send.write_shared(odd)) co_return;
        if (!co_await stream->send.finish()) co_return;
        auto stopped = co_await stream->send.stopped();
        written = stopped.ok() && !*stopped;
      },
      asio::detached);
  for (int i = 0; i < 12; ++i) {
    expected.insert(expected.end(), block->begin(), block->end());
    if (i % 4 == 1) expected.insert(expected.end(), copied.begin(), copied.end());
  }
  expected.insert(expected.end(), odd->begin(), odd->end());

  const auto got = read_stream();
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  loop.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200 && !written; ++i) co_await sleep(10ms);
  }());
  EXPECT_TRUE(written);
  EXPECT_EQ(block.use_count(), 1);
  EXPECT_EQ(odd.use_count(), 1);
  const auto stats = client->stats();
  EXPECT_EQ(stats.send_buffered, 0u);
  EXPECT_GT(stats.send_buffered_peak, 0u);
  // Unacknowledged bytes stay within the stream's send buffer; a buffer
  // partly acknowledged is held whole, and a few chunks hold copied bytes.
  EXPECT_LE(stats.send_buffered_peak, QuicSettings{}.send_buffer + block->size() + 4 * ByteQueue::kChunk);
}

// A reset gives the held buffer back at once, acknowledged or not.
TEST_F(StreamWriteTest, ResetLetsTheBufferGo) {
  const Shared block = std::make_shared<const std::vector<uint8_t>>(testkit::pattern(1u << 20, 4));
  loop.run([&, c = *writer]() mutable -> asio::awaitable<void> {
    auto stream = co_await c.open_bi();
    if (!stream) co_return;
    EXPECT_TRUE((co_await stream->send.write_shared(block)).ok());
    EXPECT_TRUE((co_await stream->send.reset(5)).ok());
  }());
  EXPECT_EQ(block.use_count(), 1);
  EXPECT_EQ(client->stats().send_buffered, 0u);
}

}  // namespace
}  // namespace tavorin::net
