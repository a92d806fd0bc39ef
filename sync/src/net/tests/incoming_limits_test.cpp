// What strangers can make an endpoint hold, attacked over loopback: floods of
// forged first packets, a flood that answers its Retries, too many
// connections from one source, connections nobody accepts, and a dial-only
// endpoint. Then the oldest-first table on its own.
#include "net/endpoint.h"
#include "net/incoming_limits.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <thread>

#include "net/tests/initial_flood.h"
#include "testkit/net_loop.h"

namespace tavorin::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::InitialFlood;
using testkit::Loop;
using testkit::loopback_address;
using testkit::random_secret;

const std::string kSync = "tavorin/sync/1";

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Accepts every connection and echoes every stream.
asio::awaitable<void> serve_echo(std::shared_ptr<Endpoint> server) {
  for (;;) {
    auto connection = co_await server->accept();
    if (!connection) co_return;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](Connection c) -> asio::awaitable<void> {
          for (;;) {
            auto s = co_await c.accept_bi();
            if (!s) co_return;
            auto data = co_await s->recv.read_to_end(1 << 20);
            if (!data || !co_await s->send.write_all(*data) || !co_await s->send.finish()) co_return;
            (void)co_await s->send.stopped();
          }
        }(std::move(*connection)),
        asio::detached);
  }
}

// Connects, sends a line and reads it back, all within `limit`.
asio::awaitable<bool> echo_within(std::shared_ptr<Endpoint> client, PeerAddress to, std::chrono::milliseconds limit) {
  auto exchange = [](std::shared_ptr<Endpoint> c, PeerAddress a) -> asio::awaitable<bool> {
    auto connection = co_await c->connect(a, kSync);
    if (!connection) co_return false;
    auto s = co_await connection->open_bi();
    if (!s) co_return false;
    std::vector<uint8_t> line{'h', 'i'};
    if (!co_await s->send.write_all(line) || !co_await s->send.finish()) co_return false;
    auto back = co_await s->recv.read_to_end(16);
    co_return back && *back == line;
  };
  auto raced = co_await (exchange(client, to) || sleep_for(limit));
  co_return raced.index() == 0 && std::get<0>(raced);
}

class IncomingLimitsTest : public ::testing::Test {
 protected:
  std::shared_ptr<Endpoint> bind(std::vector<std::string> alpns, EndpointConfig config = {}) {
    return Endpoint::bind(loop.executor(), random_secret(), std::move(alpns), std::move(config)).value();
  }
  Loop loop;
};

// Thousands of forged Initials from as many addresses: once a few handshakes
// are open every newcomer must prove its address first, so the flood creates
// no more state than the cap allows, and an honest client, which answers its
// Retry, gets in and is served meanwhile.
TEST_F(IncomingLimitsTest, ForgedInitialFloodIsBoundedAndAnHonestClientGetsIn) {
  auto server = bind({kSync});
  asio::co_spawn(loop.executor(), serve_echo(server), asio::detached);
  InitialFlood flood(server->port(), server->id(), {});
  std::atomic<size_t> peak{0};
  std::atomic<bool> flooding{true};
  std::thread watcher([&] {
    while (flooding) {
      peak = std::max(peak.load(), server->stats().half_open);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread attacker([&] { flood.send(3000, 1500); });
  std::this_thread::sleep_for(500ms);
  auto honest = bind({});
  EXPECT_TRUE(loop.run(echo_within(honest, loopback_address(*server), 10s)));
  attacker.join();
  flooding = false;
  watcher.join();

  const IncomingLimits limits;
  auto stats = server->stats();
  EXPECT_LE(peak.load(), limits.half_open);
  EXPECT_GT(stats.retries, 1000u);
  EXPECT_LE(stats.sessions, limits.half_open + 2);
  loop.run(server->close());
}

// A flood that receives at its one address and answers each Retry still
// holds no more half-open handshakes than one source's share; the rest of
// its attempts push out its own oldest.
TEST_F(IncomingLimitsTest, OneSourceAnsweringRetriesHoldsOnlyItsShare) {
  EndpointConfig config;
  config.incoming.retry_above = 0;  // every newcomer proves its address
  auto server = bind({kSync}, config);
  InitialFlood flood(server->port(), server->id(), {.answer_retries = true, .one_source = true});
  flood.send(200, 1000);
  flood.drain(300);
  EXPECT_GT(flood.retries_answered(), 100u);
  EXPECT_LE(server->stats().half_open, config.incoming.half_open_per_source);
  EXPECT_GT(server->stats().evicted, 50u);
}

// Past its share of connections, a source is refused at once with
// CONNECTION_REFUSED (0x2), and those it holds keep working.
TEST_F(IncomingLimitsTest, ASourcePastItsShareIsRefusedAtOnce) {
  EndpointConfig config;
  config.incoming.connections_per_source = 3;
  auto server = bind({kSync}, config);
  asio::co_spawn(loop.executor(), serve_echo(server), asio::detached);
  std::vector<Connection> held;
  auto client = bind({});
  for (int i = 0; i < 3; ++i) held.push_back(loop.run(client->connect(loopback_address(*server), kSync)).value());
  auto refused = loop.run(client->connect(loopback_address(*server), kSync));
  ASSERT_FALSE(refused.ok());
  ASSERT_TRUE(refused.error().close());
  EXPECT_EQ(refused.error().close()->code, 0x2u) << refused.error().message();
  EXPECT_EQ(server->stats().incoming, 3u);
  loop.run(server->close());
}

// Handshakes nobody accepts are not kept without end: past the cap the
// oldest is closed, and its client reads why.
TEST_F(IncomingLimitsTest, UnclaimedConnectionsBeyondTheCapAreClosedOldestFirst) {
  EndpointConfig config;
  config.incoming.unclaimed = 2;
  auto server = bind({kSync}, config);  // never accepts
  auto client = bind({});
  std::vector<Connection> dialled;
  for (int i = 0; i < 4; ++i) dialled.push_back(loop.run(client->connect(loopback_address(*server), kSync)).value());
  for (int i = 0; i < 200 && !dialled[1].close_reason(); ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(dialled[i].close_reason()) << i;
    EXPECT_EQ(dialled[i].close_reason()->code, 503u);
  }
  EXPECT_FALSE(dialled[2].close_reason());
  EXPECT_FALSE(dialled[3].close_reason());
  EXPECT_EQ(server->stats().unclaimed, 2u);
}

// A dial-only endpoint (the service link's) answers no first packet at all
// and makes nothing of it.
TEST_F(IncomingLimitsTest, DialOnlyEndpointIgnoresFirstPackets) {
  EndpointConfig config;
  config.dial_only = true;
  auto link = bind({}, config);
  InitialFlood flood(link->port(), link->id(), {});
  flood.send(50, 1000);
  flood.drain(300);
  EXPECT_EQ(flood.received(), 0u);
  EXPECT_EQ(link->stats().sessions, 0u);
  EXPECT_EQ(link->stats().refused, 50u);
}

SourceKey v4(const char* text) { return source_of(port::SockAddr::from({asio::ip::make_address(text), 1})); }

// The table keeps arrivals in order, pushes out the oldest when full and a
// source's own oldest when that source is at its limit.
TEST(OldestFirstTest, PushesOutTheOldestOfTheSourceOrOfAll) {
  OldestFirst<int> table(4, 2);
  EXPECT_FALSE(table.add(1, v4("10.0.0.1")));
  EXPECT_FALSE(table.add(2, v4("10.0.0.1")));
  EXPECT_EQ(table.add(3, v4("10.0.0.1")), 1);  // that source's oldest
  EXPECT_FALSE(table.add(4, v4("10.0.0.2")));
  EXPECT_FALSE(table.add(5, v4("10.0.0.3")));
  EXPECT_EQ(table.add(6, v4("10.0.0.4")), 2);  // full: the oldest of all
  EXPECT_TRUE(table.remove(4));
  EXPECT_FALSE(table.remove(4));
  EXPECT_EQ(table.handles(), (std::vector<int>{3, 5, 6}));
  EXPECT_EQ(table.count_from(v4("10.0.0.1")), 1u);
}

// Sources: an IPv4 address (v4-mapped too), an IPv6 /64, a relayed device.
TEST(SourceKeyTest, GroupsAddressesAsOneSubscriber) {
  auto key = [](const char* a) { return source_of(port::SockAddr::from({asio::ip::make_address(a), 1})); };
  EXPECT_EQ(key("192.0.2.1"), key("::ffff:192.0.2.1"));
  EXPECT_NE(key("192.0.2.1"), key("192.0.2.2"));
  EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff::9"));
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
  EXPECT_NE(key("fd74:6176:7265:6c61::1"), key("fd74:6176:7265:6c61::2"));  // two relayed devices
}

}  // namespace
}  // namespace tavorin::net
