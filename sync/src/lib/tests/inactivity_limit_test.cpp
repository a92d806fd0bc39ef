// The inactivity limit over an in-memory pipe: a read that waits too long is
// ended with a text that says so, a slow trickle of bytes is not, and a
// reader that is gone is never acted on.
#include "lib/inactivity_limit.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lib/memory_stream.h"
#include "lib/tests/run_coroutine.h"

namespace tavorin::sync {
namespace {

using namespace std::chrono_literals;
using testing::run_to_completion;

class InactivityLimitTest : public ::testing::Test {
 protected:
  // What the watch does to give up: fail the pipe, on the pipe's thread.
  std::function<void()> stop_pipe() {
    return [this] {
      ++stops_;
      asio::post(io_, [this] { pipe_.fail("stopped"); });
    };
  }

  asio::awaitable<Result<std::size_t>> read_one(ByteReader& reader) {
    std::uint8_t byte = 0;
    co_return co_await reader.read_some(std::span(&byte, 1));
  }

  // Writes one byte every `gap`, `count` times, reading each.
  asio::awaitable<std::vector<std::string>> trickle(ByteReader& reader, std::chrono::milliseconds gap, int count) {
    std::vector<std::string> outcomes;
    for (int i = 0; i < count; ++i) {
      asio::co_spawn(io_, wake_later(gap), asio::detached);
      auto got = co_await read_one(reader);
      outcomes.push_back(got ? std::to_string(*got) : got.error().message());
      if (!got) break;
    }
    co_return outcomes;
  }

  asio::awaitable<void> wake_later(std::chrono::milliseconds gap) {
    asio::steady_timer timer(io_, gap);
    co_await timer.async_wait(asio::use_awaitable);
    const std::uint8_t byte = 'x';
    (void)co_await pipe_.write_all(std::span(&byte, 1));
  }

  asio::io_context io_;
  MemoryPipe pipe_{io_.get_executor()};
  std::atomic<int> stops_ = 0;
};

TEST_F(InactivityLimitTest, AReadThatWaitsPastTheLimitFailsWithWhatHappened) {
  InactivityLimitedReader reader(pipe_, 200ms, stop_pipe());
  auto started = std::chrono::steady_clock::now();
  auto got = run_to_completion(io_, read_one(reader));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), SyncError::failed("nothing arrived from that device for 200 ms"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(stops_, 1);
  // The reader stays given up.
  EXPECT_EQ(run_to_completion(io_, read_one(reader)).error(), got.error());
}

// Bytes that keep coming within the limit keep the reader going, however
// long the whole takes.
TEST_F(InactivityLimitTest, ATrickleWithinTheLimitGoesOn) {
  InactivityLimitedReader reader(pipe_, 300ms, stop_pipe());
  auto outcomes = run_to_completion(io_, trickle(reader, 100ms, 8));
  EXPECT_EQ(outcomes, std::vector<std::string>(8, "1"));
  EXPECT_EQ(stops_, 0);
}

// Readers share one watch: a short limit that begins after a long one still
// ends on its own time, and the long one's reader is left alone.
TEST_F(InactivityLimitTest, EachReaderKeepsItsOwnLimit) {
  int long_stops = 0;
  InactivityLimitedReader patient(pipe_, 60s, [&long_stops] { ++long_stops; });
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { (void)co_await read_one(patient); }, asio::detached);
  InactivityLimitedReader hasty(pipe_, 200ms, stop_pipe());
  auto started = std::chrono::steady_clock::now();
  auto got = run_to_completion(io_, read_one(hasty));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), SyncError::failed("nothing arrived from that device for 200 ms"));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 30s);
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(long_stops, 0);
}

TEST_F(InactivityLimitTest, TheLimitInWholeSecondsReadsAsSeconds) {
  EXPECT_EQ(inactivity_failure(60s), SyncError::failed("nothing arrived from that device for 60 seconds"));
  EXPECT_EQ(inactivity_failure(1s), SyncError::failed("nothing arrived from that device for 1 second"));
}

// Once the reader is gone its stream may be gone too: the watch never acts.
TEST_F(InactivityLimitTest, AReaderThatIsGoneIsNeverActedOn) {
  { InactivityLimitedReader reader(pipe_, 50ms, stop_pipe()); }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stops_, 0);
}

}  // namespace
}  // namespace tavorin::sync
