// Send-buffer memory is bounded per connection and per endpoint, not per
// stream: many streams or many connections sending at once stay within the
// bounds (as the endpoint's stats count it), a stream whose reader pauses
// does not hold its connection's other streams back, and every byte arrives
// intact. The endpoint that accepts is the sender, as a node answering
// fetches is.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>

#include "net/endpoint.h"
#include "testkit/eventually.h"
#include "testkit/net_loop.h"

namespace tavorin::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr size_t kBlock = 256u << 10;

// What a stream asks the sender for: `blocks` blocks of the pattern `seed`.
struct Ask {
  uint32_t seed;
  uint32_t blocks;
};

// Sends what each stream of `c` asks for, every stream at once.
asio::awaitable<void> serve(Connection c, size_t streams) {
  for (size_t i = 0; i < streams; ++i) {
    auto stream = co_await c.accept_bi();
    if (!stream) co_return;
    auto send_one = [](BiStream s) -> asio::awaitable<void> {
      uint8_t raw[sizeof(Ask)];
      if (!co_await s.recv.read_exact(raw)) co_return;
      Ask ask;
      std::memcpy(&ask, raw, sizeof ask);
      const auto block = testkit::pattern(kBlock, ask.seed);
      for (uint32_t b = 0; b < ask.blocks; ++b)
        if (!co_await s.send.write_all(block)) co_return;
      if (!co_await s.send.finish()) co_return;
      (void)co_await s.send.stopped();
    };
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, send_one(std::move(*stream)), asio::detached);
  }
}

// One stream's reader: asks, then reads and checks everything. `paused`
// (when given) holds it after its first block until it is cleared.
struct Reader {
  std::atomic<size_t> received = 0;
  bool intact = true;
  bool ended = false;
};

asio::awaitable<void> fetch(Connection c, Ask ask, std::shared_ptr<Reader> out,
                            std::shared_ptr<std::atomic<bool>> paused = nullptr) {
  auto stream = co_await c.open_bi();
  if (!stream) co_return;
  uint8_t raw[sizeof(Ask)];
  std::memcpy(raw, &ask, sizeof ask);
  if (!co_await stream->send.write_all(raw)) co_return;
  const auto block = testkit::pattern(kBlock, ask.seed);
  std::vector<uint8_t> buffer(64u << 10);
  for (;;) {
    if (paused && out->received >= kBlock) {
      while (paused->load()) {
        asio::steady_timer wait(co_await asio::this_coro::executor, 10ms);
        co_await wait.async_wait(asio::use_awaitable);
      }
    }
    auto n = co_await stream->recv.read_some(buffer);
    if (!n) co_return;
    if (*n == 0) break;
    const size_t at = out->received;
    for (size_t i = 0; i < *n; ++i)
      if (buffer[i] != block[(at + i) % kBlock]) out->intact = false;
    out->received += *n;
  }
  out->ended = true;
}

EndpointConfig with_limits(size_t endpoint, size_t connection, size_t floor) {
  EndpointConfig config;
  config.send = {endpoint, connection, floor};
  return config;
}

struct Pair {
  std::shared_ptr<Endpoint> endpoint;
  Connection dialled;
  Connection accepted;
};

// A client endpoint connected to `server`.
Pair connect(testkit::Loop& loop, Endpoint& server, EndpointConfig config = {}) {
  auto client = Endpoint::bind(loop.executor(), testkit::random_secret(), {}, config);
  EXPECT_TRUE(client.ok());
  auto [dialled, accepted] =
      loop.run((*client)->connect(testkit::loopback_address(server), "bulk") && server.accept());
  EXPECT_TRUE(dialled.ok() && accepted.ok());
  return {*client, *dialled, *accepted};
}

void expect_all_arrived(const std::vector<std::shared_ptr<Reader>>& readers, size_t bytes) {
  for (size_t i = 0; i < readers.size(); ++i) {
    EXPECT_TRUE(readers[i]->ended) << "stream " << i;
    EXPECT_EQ(readers[i]->received, bytes) << "stream " << i;
    EXPECT_TRUE(readers[i]->intact) << "stream " << i;
  }
}

// Runs every fetch at once and waits for all of them.
void run_all(testkit::Loop& loop, std::vector<asio::awaitable<void>> tasks) {
  std::vector<std::future<void>> done;
  for (auto& t : tasks) done.push_back(asio::co_spawn(loop.executor(), std::move(t), asio::use_future));
  for (auto& d : done) {
    ASSERT_EQ(d.wait_for(120s), std::future_status::ready) << "a transfer hung";
    d.get();
  }
}

TEST(SendBudgetTest, ManyStreamsOnOneConnectionStayWithinTheConnectionsBound) {
  constexpr size_t kStreams = 16, kConnection = 1u << 20, kFloor = 64u << 10, kBlocks = 16;
  testkit::Loop loop;
  auto server = Endpoint::bind(loop.executor(), testkit::random_secret(), {"bulk"},
                               with_limits(64u << 20, kConnection, kFloor));
  ASSERT_TRUE(server.ok());
  auto pair = connect(loop, **server);
  asio::co_spawn(loop.executor(), serve(pair.accepted, kStreams), asio::detached);

  std::vector<std::shared_ptr<Reader>> readers;
  std::vector<asio::awaitable<void>> tasks;
  for (uint32_t i = 0; i < kStreams; ++i) {
    readers.push_back(std::make_shared<Reader>());
    tasks.push_back(fetch(pair.dialled, {i + 1, kBlocks}, readers.back()));
  }
  run_all(loop, std::move(tasks));

  expect_all_arrived(readers, kBlocks * kBlock);
  auto stats = (*server)->stats();
  // A stream's floor may take the connection past its bound, by a floor each.
  EXPECT_LE(stats.send_connection_peak, kConnection + kStreams * kFloor);
  EXPECT_GE(stats.send_connection_peak, kConnection / 2) << "the streams did not get the connection's share";
  EXPECT_TRUE(testkit::eventually([&] { return (*server)->stats().send_buffered == 0; }))
      << (*server)->stats().send_buffered << " bytes still held";
}

TEST(SendBudgetTest, ManyConnectionsOnOneEndpointStayWithinTheEndpointsBound) {
  constexpr size_t kConnections = 8, kStreamsEach = 2, kEndpoint = 1u << 20, kFloor = 64u << 10, kBlocks = 8;
  testkit::Loop loop;
  auto server = Endpoint::bind(loop.executor(), testkit::random_secret(), {"bulk"},
                               with_limits(kEndpoint, 8u << 20, kFloor));
  ASSERT_TRUE(server.ok());
  std::vector<Pair> pairs;
  for (size_t i = 0; i < kConnections; ++i) pairs.push_back(connect(loop, **server));

  std::vector<std::shared_ptr<Reader>> readers;
  std::vector<asio::awaitable<void>> tasks;
  for (auto& pair : pairs) {
    asio::co_spawn(loop.executor(), serve(pair.accepted, kStreamsEach), asio::detached);
    for (size_t s = 0; s < kStreamsEach; ++s) {
      readers.push_back(std::make_shared<Reader>());
      tasks.push_back(fetch(pair.dialled, {static_cast<uint32_t>(readers.size()), kBlocks}, readers.back()));
    }
  }
  run_all(loop, std::move(tasks));

  expect_all_arrived(readers, kBlocks * kBlock);
  auto stats = (*server)->stats();
  EXPECT_LE(stats.send_buffered_peak, kEndpoint + kConnections * kStreamsEach * kFloor);
  EXPECT_LE(stats.send_connection_peak, stats.send_buffered_peak);
  EXPECT_TRUE(testkit::eventually([&] { return (*server)->stats().send_buffered == 0; }));
}

TEST(SendBudgetTest, PausedReaderDoesNotHoldBackTheOtherStreams) {
  constexpr size_t kConnection = 1u << 20, kFloor = 128u << 10, kOthers = 4;
  constexpr uint32_t kStuckBlocks = 256, kOtherBlocks = 32;  // 64 MiB against 8 MiB each
  testkit::Loop loop;
  auto server = Endpoint::bind(loop.executor(), testkit::random_secret(), {"bulk"},
                               with_limits(64u << 20, kConnection, kFloor));
  ASSERT_TRUE(server.ok());
  // Small receive windows, so the paused stream's sender soon has nowhere
  // to send and its buffer stays full.
  EndpointConfig reader;
  reader.quic.stream_window = reader.quic.max_stream_window = 256u << 10;
  auto pair = connect(loop, **server, reader);
  asio::co_spawn(loop.executor(), serve(pair.accepted, 1 + kOthers), asio::detached);

  // The paused stream first: its reader's window fills, then its send
  // buffer takes all the connection lets it.
  auto paused = std::make_shared<std::atomic<bool>>(true);
  auto stuck = std::make_shared<Reader>();
  auto stuck_done = asio::co_spawn(loop.executor(), fetch(pair.dialled, {99, kStuckBlocks}, stuck, paused),
                                   asio::use_future);
  ASSERT_TRUE(testkit::eventually([&] { return (*server)->stats().send_buffered >= kConnection; }))
      << "the paused stream never filled its send buffer";

  std::vector<std::shared_ptr<Reader>> others;
  std::vector<asio::awaitable<void>> tasks;
  for (uint32_t i = 0; i < kOthers; ++i) {
    others.push_back(std::make_shared<Reader>());
    tasks.push_back(fetch(pair.dialled, {i + 1, kOtherBlocks}, others.back()));
  }
  run_all(loop, std::move(tasks));
  expect_all_arrived(others, kOtherBlocks * kBlock);
  EXPECT_TRUE(paused->load());
  EXPECT_LT(stuck->received, kStuckBlocks * kBlock / 2) << "the paused reader was not held back";

  paused->store(false);
  ASSERT_EQ(stuck_done.wait_for(120s), std::future_status::ready);
  stuck_done.get();
  expect_all_arrived({stuck}, kStuckBlocks * kBlock);
  EXPECT_LE((*server)->stats().send_connection_peak, kConnection + (1 + kOthers) * kFloor);
}

}  // namespace
}  // namespace tavorin::net
