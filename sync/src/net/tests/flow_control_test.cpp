// A slow reader holds a fast writer back: a 256 MiB stream to a reader that
// pauses never piles up in memory on either side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <fstream>

#include "net/endpoint.h"
#include "testkit/net_loop.h"

namespace tavorin::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(FlowControlTest, PausedReaderBoundsWhatTheWriterHolds) {
  constexpr size_t kTotal = 256u << 20;
  constexpr size_t kBlock = 1u << 20;
  testkit::Loop loop;
  auto server = Endpoint::bind(loop.executor(), testkit::random_secret(), {"bulk"});
  auto client = Endpoint::bind(loop.executor(), testkit::random_secret(), {});
  ASSERT_TRUE(server.ok() && client.ok());
  auto [dialled, accepted] = loop.run((*client)->connect(testkit::loopback_address(**server), "bulk") &&
                                      (*server)->accept());
  ASSERT_TRUE(dialled.ok() && accepted.ok());
  const auto block = testkit::pattern(kBlock, 5);
  std::atomic<size_t> written = 0;
  [[maybe_unused]] size_t rss_before = resident_bytes();

  // The writer pushes the whole stream as fast as it is let.
  asio::co_spawn(
      loop.executor(),
      [&, c = *dialled]() mutable -> asio::awaitable<void> {
        auto stream = co_await c.open_bi();
        if (!stream) co_return;
        for (size_t at = 0; at < kTotal; at += kBlock) {
          if (!co_await stream->send.write_all(block)) co_return;
          written += kBlock;
        }
        (void)co_await stream->send.finish();
        (void)co_await stream->send.stopped();
      },
      asio::detached);

  size_t written_while_paused = 0;
  [[maybe_unused]] size_t peak_rss = 0;
  size_t received = 0;
  bool intact = true;
  loop.run([&, a = *accepted]() mutable -> asio::awaitable<void> {
    auto stream = co_await a.accept_bi();
    if (!stream) co_return;
    std::vector<uint8_t> buffer(kBlock);
    if (!co_await stream->recv.read_exact(buffer)) co_return;
    received = kBlock;
    // Pause: the writer may only get as far as the windows and its bounded
    // send buffer allow.
    asio::steady_timer pause(co_await asio::this_coro::executor, 1500ms);
    co_await pause.async_wait(asio::use_awaitable);
    written_while_paused = written.load();
    peak_rss = resident_bytes();
    for (;;) {
      auto n = co_await stream->recv.read_some(buffer);
      if (!n || *n == 0) break;
      for (size_t i = 0; i < *n; ++i)
        if (buffer[i] != block[(received + i) % kBlock]) intact = false;
      received += *n;
      peak_rss = std::max(peak_rss, resident_bytes());
    }
  }());

  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(intact);
  EXPECT_GT(written_while_paused, 2 * kBlock);  // it did run ahead of the reader...
  EXPECT_LT(written_while_paused, 32 * kBlock);  // ...but only by the windows and buffers
#if !defined(__SANITIZE_ADDRESS__)  // ASan's quarantine keeps freed memory resident
  EXPECT_LT(peak_rss - std::min(peak_rss, rss_before), 96u << 20) << "resident memory grew too much";
#endif
}

}  // namespace
}  // namespace tavorin::net
