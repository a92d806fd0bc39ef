// The table of devices reached through the relay: bounded, least recently
// used first, idle strangers before anyone, never an entry a connection
// holds, and never one address for two devices.
#include "net/relay/stand_ins.h"

#include <gtest/gtest.h>

#include "testkit/net_loop.h"

namespace tavorin::net {
namespace {

using Clock = StandIns::Clock;

EndpointId fresh_id() { return EndpointId::of_secret(testkit::random_secret()); }

TEST(StandInsTest, ForgetsTheLeastRecentlyUsedButNeverAHeldEntry) {
  StandIns table(3);
  auto t = Clock::now();
  auto a = fresh_id(), b = fresh_id(), c = fresh_id(), d = fresh_id();
  auto at_a = table.address_of(a, t).value();
  auto held = table.lease(at_a);
  auto at_b = table.address_of(b, t).value();
  table.address_of(c, t);
  EXPECT_EQ(table.id_at(at_b, t), b);  // b is now the most recent
  auto at_d = table.address_of(d, t).value();  // full: c goes (a is held, b was used)
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.id_at(at_a, t), a);
  EXPECT_EQ(table.id_at(at_b, t), b);
  EXPECT_EQ(table.id_at(at_d, t), d);
  EXPECT_FALSE(table.find(c.bytes(), t));

  // Every entry held: a newcomer gets nothing rather than pushing one out.
  auto hold_b = table.lease(at_b), hold_d = table.lease(at_d);
  EXPECT_FALSE(table.address_of(fresh_id(), t));
  // A forgotten device that comes back gets a new address, never the old one.
  hold_d.reset();
  auto again = table.address_of(c, t).value();
  EXPECT_FALSE(again == at_d);
  EXPECT_FALSE(table.id_at(at_d, t));
}

TEST(StandInsTest, IdleStrangersGoFirst) {
  StandIns table(100);
  auto t = Clock::now();
  auto idle = fresh_id(), busy = fresh_id();
  table.address_of(idle, t);
  auto at_busy = table.address_of(busy, t).value();
  auto later = t + StandIns::kIdle + std::chrono::seconds(1);
  table.id_at(at_busy, later - std::chrono::seconds(2));
  table.address_of(fresh_id(), later);
  EXPECT_FALSE(table.find(idle.bytes(), later));
  EXPECT_TRUE(table.find(busy.bytes(), later));
}

TEST(StandInsTest, RealAddressesAreNoStandIns) {
  StandIns table(4);
  auto ip = port::SockAddr::from({asio::ip::make_address("127.0.0.1"), 1});
  EXPECT_FALSE(StandIns::is_stand_in(ip));
  EXPECT_FALSE(table.id_at(ip, Clock::now()));
  EXPECT_FALSE(table.lease(ip));
  EXPECT_TRUE(StandIns::is_stand_in(table.address_of(fresh_id(), Clock::now()).value()));
}

}  // namespace
}  // namespace tavorin::net

namespace tavorin::net {
namespace {

// A device's route names the relay it is reached through until told
// otherwise; a device never routed goes through the home relay.
TEST(StandInsTest, RouteNamesTheRelayToVisit) {
  StandIns table(4);
  const auto now = StandIns::Clock::now();
  const auto id = EndpointId::of_secret(testkit::random_secret());
  const auto address = table.address_of(id, now).value();
  auto route = table.route_at(address, now);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->id, id);
  EXPECT_EQ(route->via, nullptr);
  table.set_via(address, "tcp://127.0.0.1:9");
  ASSERT_NE(table.route_at(address, now)->via, nullptr);
  EXPECT_EQ(*table.route_at(address, now)->via, "tcp://127.0.0.1:9");
  table.set_via(address, "");
  EXPECT_EQ(table.route_at(address, now)->via, nullptr);
  EXPECT_FALSE(table.route_at(port::SockAddr::from({asio::ip::make_address("127.0.0.1"), 1}), now));
}

}  // namespace
}  // namespace tavorin::net
