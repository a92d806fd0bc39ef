// Several relays on loopback: each device's home is the quickest relay and
// stays so, and devices at home on different relays reach each other
// through the dialled device's home relay.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <asio/post.hpp>

#include "net/lookup/address_lookup.h"
#include "net/relay/relay_client.h"
#include "net/relay/relay_visits.h"
#include "relay/tests/relay_fixture.h"
#include "relay/tests/tcp_delay_proxy.h"
#include "testkit/eventually.h"

namespace tavorin::relay::testing {
namespace {

using net::Connection;
using net::PathKind;
using testkit::eventually;

// Relays by index, each with its DNS responder; those named in `proxied`
// are dialled through a proxy of their own (which the relay knows as one of
// its URLs), the others directly.
class SeveralRelays : public ::testing::Test {
 protected:
  struct Relay {
    std::unique_ptr<TcpDelayProxy> proxy;
    std::unique_ptr<RelayServer> server;
    std::string url;
    uint16_t dns_port = 0;
  };

  Relay& add_relay(std::optional<std::chrono::milliseconds> proxy_delay = {}, bool visitors = true) {
    auto& relay = relays_.emplace_back();
    RelayServerConfig config;
    config.listen = {{asio::ip::address_v4::loopback(), 0}};
    config.plain_tcp = true;
    config.dns_origin = "relay.test";
    config.dns_listen = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    config.accept_visitors = visitors;
    if (proxy_delay) {
      relay.proxy = std::make_unique<TcpDelayProxy>(*proxy_delay);
      config.urls = {relay.proxy->url()};
    }
    relay.server = std::move(RelayServer::start(relay_loop_.executor(), std::move(config)).value());
    const uint16_t port = relay.server->tcp_endpoints().front().port();
    relay.url = "tcp://127.0.0.1:" + std::to_string(port);
    if (relay.proxy) {
      relay.proxy->start(port);
      relay.url = relay.proxy->url();
    }
    relay.dns_port = relay.server->dns_endpoint()->port();
    return relay;
  }

  // An endpoint at home on `home`, looking devices up through `look_up`.
  std::shared_ptr<net::Endpoint> bind(const Relay& home, const Relay& look_up) {
    net::EndpointConfig config;
    config.relay_urls = {home.url};
    config.punch_holes = false;  // the paths under test stay on the relays
    config.dns_server = "127.0.0.1:" + std::to_string(look_up.dns_port);
    config.dns_origin = "relay.test";
    return net::Endpoint::bind(loop_.executor(), testkit::random_secret(), {kSync}, config).value();
  }

  // Where the record `look_up` serves says `id` is at home, as an address
  // without the direct entries: only relays lead there.
  std::optional<net::PeerAddress> relay_only_address(const Relay& look_up, const net::EndpointId& id) {
    auto lookup = net::AddressLookup::make("127.0.0.1:" + std::to_string(look_up.dns_port), "relay.test");
    std::optional<net::PeerAddress> out;
    eventually([&] {
      auto found = lookup->lookup_blocking(id);
      if (found && found->relay_url()) out = net::PeerAddress(id, {net::RelayUrl{*found->relay_url()}});
      return out.has_value();
    });
    return out;
  }

  testkit::Loop relay_loop_{1};
  testkit::Loop loop_;
  std::deque<Relay> relays_;
};

// Devices at home on different relays, with nothing but relays to reach
// each other by, connect through the dialled device's home relay, each way.
TEST_F(SeveralRelays, DevicesOnDifferentHomeRelaysReachEachOther) {
  auto& r1 = add_relay();
  auto& r2 = add_relay();
  auto a = bind(r1, r2), b = bind(r2, r1);
  ASSERT_TRUE(eventually([&] { return a->is_online() && b->is_online(); }));

  for (auto [dialler, listener, listener_home] : {std::tuple{a, b, &r2}, std::tuple{b, a, &r1}}) {
    auto target = relay_only_address(*listener_home, listener->id());
    ASSERT_TRUE(target) << "no record of the listener";
    EXPECT_EQ(target->relay_url(), listener_home->url);
    auto forwarded = [&] {
      return std::pair(listener_home->server->stats().forwarded_bytes,
                       r1.server->stats().forwarded_bytes + r2.server->stats().forwarded_bytes);
    };
    const auto before = forwarded();
    auto [dialled, accepted] = loop_.run(dialler->connect(*target, kSync) && listener->accept());
    ASSERT_TRUE(dialled) << dialled.error().message();
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->remote_id(), dialler->id());
    EXPECT_EQ(dialled->path_kind(), PathKind::Relay);
    EXPECT_TRUE(loop_.run(echo(*dialled, *accepted, 1 << 20)));
    EXPECT_TRUE(loop_.run(echo(*accepted, *dialled, 256 << 10)));
    // All the dialler sent (1.25 MiB of stream data) went through the
    // listener's home relay; the answers through a relay too (the listener's
    // own home, or a visit it made earlier).
    const auto after = forwarded();
    EXPECT_GT(after.first - before.first, 5u << 18);
    EXPECT_GT(after.second - before.second, 5u << 19);
  }
  loop_.run(a->close());
  loop_.run(b->close());
}

// A dial to a device whose home relay is down, or takes no visitors, fails
// at once and says why.
TEST_F(SeveralRelays, DialThroughAnUnreachableRelayFailsCleanly) {
  auto& home = add_relay();
  auto& closed = add_relay(std::nullopt, false);
  auto a = bind(home, home), b = bind(closed, closed);
  ASSERT_TRUE(eventually([&] { return a->is_online() && b->is_online(); }));
  struct Case {
    std::string relay;
    std::string says;
  } cases[] = {
      {closed.url, "takes no visitors"},
      {"tcp://127.0.0.1:1", "did not answer"},
  };
  for (const auto& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    auto dialled = loop_.run(a->connect(net::PeerAddress(b->id(), {net::RelayUrl{c.relay}}), kSync));
    ASSERT_FALSE(dialled) << c.relay;
    EXPECT_NE(dialled.error().message().find(c.says), std::string::npos) << dialled.error().message();
    EXPECT_NE(dialled.error().message().find(c.relay), std::string::npos) << dialled.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "not a handshake timeout";
  }
  EXPECT_EQ(closed.server->stats().refused_by[size_t(RefusalReason::NoVisitors)], 1u);
  loop_.run(a->close());
  loop_.run(b->close());
}

// Visits are bounded: one more than the bound pushes out the one used least
// recently, whose relay then sees its visitor leave.
TEST_F(SeveralRelays, VisitsAreBounded) {
  constexpr size_t kRelays = net::RelayVisits::kMaxVisits + 1;
  for (size_t i = 0; i < kRelays; ++i) add_relay();
  auto strand = asio::make_strand(loop_.executor());
  auto visits = net::RelayVisits::make(strand, testkit::random_secret(), {}, nullptr);
  auto on_strand = [&](auto task) {
    auto done = std::make_shared<std::promise<void>>();
    asio::post(strand, [&, task, done] {
      task();
      done->set_value();
    });
    done->get_future().wait();
  };
  for (const auto& relay : relays_) {
    auto up = std::make_shared<std::promise<bool>>();
    on_strand([&] { visits->open(relay.url, [up](net::Result<void> r) { up->set_value(r.ok()); }); });
    ASSERT_TRUE(up->get_future().get()) << relay.url;
  }
  size_t open = 0;
  on_strand([&] { open = visits->open_count(); });
  EXPECT_EQ(open, net::RelayVisits::kMaxVisits);
  EXPECT_TRUE(eventually([&] { return relays_.front().server->stats().clients == 0; }));
  EXPECT_EQ(relays_.back().server->stats().clients, 1u);
  on_strand([&] { visits->close(); });
}

// The home relays a client reaches, in order.
struct Homes {
  std::mutex mutex;
  std::vector<std::string> reached;
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return reached;
  }
};

std::shared_ptr<net::RelayClient> start_client(testkit::Loop& loop, std::vector<std::string> urls,
                                               std::shared_ptr<Homes> homes, std::chrono::milliseconds move_after) {
  net::RelayClientHandlers handlers;
  handlers.on_home = [homes](const std::optional<std::string>& home) {
    std::lock_guard lock(homes->mutex);
    if (home) homes->reached.push_back(*home);
  };
  net::RelayClient::Options options;
  options.move_home_after = move_after;
  return net::RelayClient::start(loop.executor(), testkit::random_secret(), std::move(urls), std::move(handlers),
                                 std::move(options));
}

// The quickest relay is home, wherever it stands in the list; after a short
// outage the client is back on it, not on the other.
TEST_F(SeveralRelays, HomeIsTheQuickestRelayAndStaysSo) {
  auto& slow = add_relay(150ms);
  auto& quick = add_relay(0ms);
  auto homes = std::make_shared<Homes>();
  auto client = start_client(loop_, {slow.url, quick.url}, homes, 10s);
  ASSERT_TRUE(eventually([&] { return client->home().has_value(); }));
  EXPECT_EQ(client->home(), quick.url);

  quick.proxy->cut();
  ASSERT_TRUE(eventually([&] { return !client->home(); }));
  std::this_thread::sleep_for(500ms);
  quick.proxy->restore();
  ASSERT_TRUE(eventually([&] { return client->home().has_value(); }));
  EXPECT_EQ(homes->seen(), (std::vector<std::string>{quick.url, quick.url}));
  client->close();
}

// A home that stays unreachable is given up for the next best relay, which
// then stays home when the first comes back.
TEST_F(SeveralRelays, HomeMovesOnlyWhenItStaysUnreachable) {
  auto& first = add_relay(0ms);
  auto& second = add_relay(100ms);
  auto& third = add_relay(300ms);
  auto homes = std::make_shared<Homes>();
  auto client = start_client(loop_, {third.url, second.url, first.url}, homes, 600ms);
  ASSERT_TRUE(eventually([&] { return client->home() == first.url; }));
  // Every login is timed, not only the quickest: the slower ones end once
  // theirs is done.
  ASSERT_TRUE(eventually([&] { return second.proxy->ended() == 1 && third.proxy->ended() == 1; }));
  first.proxy->cut();
  ASSERT_TRUE(eventually([&] { return client->home() == second.url; }));
  first.proxy->restore();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(client->home(), second.url);
  EXPECT_EQ(homes->seen(), (std::vector<std::string>{first.url, second.url}));
  client->close();
}

}  // namespace
}  // namespace tavorin::relay::testing
