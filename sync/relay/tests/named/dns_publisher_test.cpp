// The relay publishing its clients' records to a real authoritative server
// (named) by DNS UPDATE, and devices finding them there with plain look-ups.
#include <gtest/gtest.h>

#include <mutex>

#include "net/lookup/address_lookup.h"
#include "net/lookup/address_record.h"
#include "relay/dns_publisher.h"
#include "relay/metrics_text.h"
#include "relay/tests/named/named_server.h"
#include "relay/tests/relay_fixture.h"
#include "testkit/eventually.h"

namespace tavorin::relay::testing {
namespace {

using testkit::eventually;

// Log lines, kept for the test to read.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

class DnsPublishing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(named_.start()) << named_.log(); }

  std::shared_ptr<DnsPublisher> publisher(TsigKey key) {
    DnsPublisherConfig config;
    config.server = {asio::ip::address_v4::loopback(), named_.port()};
    config.zone = kZone;
    config.key = std::move(key);
    config.first_retry = std::chrono::milliseconds(50);
    config.max_retry = std::chrono::milliseconds(400);
    config.timeout = std::chrono::milliseconds(1000);
    config.log = lines_.sink();
    return DnsPublisher::start(relay_loop_.executor(), std::move(config)).value();
  }

  // A relay without a DNS responder of its own: what devices find comes from
  // named.
  void start_relay(std::shared_ptr<RecordListener> listener) {
    RelayServerConfig config;
    config.listen = {{asio::ip::address_v4::loopback(), 0}};
    config.plain_tcp = true;
    config.dns_origin = kZone;
    config.record_listener = std::move(listener);
    relay_ = std::move(RelayServer::start(relay_loop_.executor(), std::move(config)).value());
  }

  std::shared_ptr<net::Endpoint> device() {
    net::EndpointConfig config;
    config.relay_urls = {"tcp://127.0.0.1:" + std::to_string(relay_->tcp_endpoints().front().port())};
    config.dns_server = named_.dns_server();
    config.dns_origin = kZone;
    return net::Endpoint::bind(loop_.executor(), testkit::random_secret(), {kSync}, config).value();
  }

  // A fresh look-up through named each time (a found record is cached).
  net::Result<net::PeerAddress> look_up(const net::EndpointId& id) {
    return net::AddressLookup::make(named_.dns_server(), kZone)->lookup_blocking(id);
  }
  bool found(const net::EndpointId& id) { return look_up(id).ok(); }

  static uint64_t count(const DnsUpdateStats& s, UpdateResult r) { return s.sent_by[size_t(r)]; }

  // A record signed by a fresh key, as a device would publish it.
  static std::pair<net::EndpointId, net::AddressRecord> signed_record(uint16_t port) {
    const auto secret = testkit::random_secret();
    auto record = net::AddressRecord::sign(secret, std::string("tcp://127.0.0.1:1"),
                                           {*net::parse_ip_addr("127.0.0.1:" + std::to_string(port))},
                                           net::record_time_now())
                      .value();
    return {record.id, record};
  }

  NamedServer named_;
  Lines lines_;
  testkit::Loop relay_loop_{1};
  testkit::Loop loop_;
  std::unique_ptr<RelayServer> relay_;
};

// Two real devices online at a real relay: both records reach the zone, a
// c-ares look-up through named finds each with a valid signature, the two
// reach each other by id, and a device going away takes its name with it.
TEST_F(DnsPublishing, RelayPublishesItsClientsAndDeletesThoseThatLeave) {
  auto publishing = publisher(named_.key());
  start_relay(publishing);
  auto a = device(), b = device();
  ASSERT_TRUE(eventually([&] { return a->is_online() && b->is_online(); }));
  ASSERT_TRUE(eventually([&] { return found(a->id()) && found(b->id()); })) << lines_.all() << named_.log();
  for (const auto& ep : {a, b}) {
    auto address = look_up(ep->id());  // verified against the id inside
    ASSERT_TRUE(address) << address.error().message();
    EXPECT_EQ(address->relay_url(), "tcp://127.0.0.1:" + std::to_string(relay_->tcp_endpoints().front().port()));
  }
  auto [dialled, accepted] = loop_.run(a->connect(b->id(), kSync) && b->accept());
  ASSERT_TRUE(dialled) << dialled.error().message();
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->remote_id(), a->id());

  const auto gone = b->id();
  dialled = net::Error("closed");
  accepted = net::Error("closed");
  b.reset();
  ASSERT_TRUE(eventually([&] { return !found(gone); })) << lines_.all();
  EXPECT_TRUE(found(a->id()));
  const auto stats = publishing->stats();
  EXPECT_GE(count(stats, UpdateResult::Success), 3u);
  EXPECT_EQ(count(stats, UpdateResult::BadTsig), 0u);
  RelayStats relay_stats;
  relay_stats.dns_updates = stats;
  EXPECT_NE(metrics_text(relay_stats).find("tavorin_relay_dns_updates_total{result=\"success\"} "), std::string::npos);
}

// named refuses a key it does not know the secret of; that is counted and
// logged as a failure, never as success, and nothing reaches the zone.
TEST_F(DnsPublishing, AWrongKeyIsRefusedAndCounted) {
  TsigKey wrong = named_.key();
  wrong.secret.assign(32, 0x01);
  auto publishing = publisher(wrong);
  auto [id, record] = signed_record(4000);
  publishing->stored(id, record.to_text(), record.time_us);
  ASSERT_TRUE(eventually([&] { return count(publishing->stats(), UpdateResult::BadTsig) >= 2; })) << lines_.all();
  EXPECT_EQ(count(publishing->stats(), UpdateResult::Success), 0u);
  EXPECT_FALSE(found(id));
  const std::string log = lines_.all();
  EXPECT_NE(log.find("dns_update_failed id="), std::string::npos) << log;
  EXPECT_NE(log.find("result=bad_tsig"), std::string::npos) << log;
  EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos) << "the secret is never logged";
}

// With named down the update is retried with back-off, and goes through
// once named is back on the same port.
TEST_F(DnsPublishing, RetriesWhileTheServerIsDownThenSucceeds) {
  const uint16_t port = named_.port();
  named_.stop();
  auto publishing = publisher(named_.key());
  auto [id, record] = signed_record(4001);
  publishing->stored(id, record.to_text(), record.time_us);
  ASSERT_TRUE(eventually([&] { return count(publishing->stats(), UpdateResult::Unreachable) >= 3; })) << lines_.all();
  EXPECT_EQ(publishing->stats().pending, 1u);
  ASSERT_TRUE(named_.start(port)) << named_.log();
  ASSERT_TRUE(eventually([&] { return count(publishing->stats(), UpdateResult::Success) == 1; })) << lines_.all();
  EXPECT_EQ(publishing->stats().pending, 0u);
  auto address = look_up(id);
  ASSERT_TRUE(address) << address.error().message();
}

// A device that moved to another relay keeps the record that relay put
// there: the relay it left deletes only its own text. A long record goes in
// as several strings and comes back whole.
TEST_F(DnsPublishing, ARelayDeletesOnlyWhatItPublished) {
  auto left = publisher(named_.key()), moved_to = publisher(named_.key());
  const auto secret = testkit::random_secret();
  std::vector<net::IpAddr> many;
  for (uint16_t port = 5000; port < 5030; ++port) many.push_back(*net::parse_ip_addr("127.0.0.1:" + std::to_string(port)));
  auto old_record = net::AddressRecord::sign(secret, std::string("tcp://127.0.0.1:1"), many, net::record_time_now()).value();
  auto new_record =
      net::AddressRecord::sign(secret, std::string("tcp://127.0.0.1:2"), {}, net::record_time_now() + 1).value();
  ASSERT_GT(old_record.to_text().size(), 255u);
  left->stored(old_record.id, old_record.to_text(), old_record.time_us);
  ASSERT_TRUE(eventually([&] { return found(old_record.id); })) << lines_.all();
  EXPECT_EQ(look_up(old_record.id)->relay_url(), "tcp://127.0.0.1:1");
  moved_to->stored(new_record.id, new_record.to_text(), new_record.time_us);
  ASSERT_TRUE(eventually([&] {
    auto at = look_up(new_record.id);
    return at && at->relay_url() == "tcp://127.0.0.1:2";
  }));
  left->removed(old_record.id);
  ASSERT_TRUE(eventually([&] { return count(left->stats(), UpdateResult::Success) == 2; })) << lines_.all();
  auto still = look_up(new_record.id);
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_EQ(still->relay_url(), "tcp://127.0.0.1:2");
}

}  // namespace
}  // namespace tavorin::relay::testing

int main(int argc, char** argv) {
  if (tavorin::relay::testing::NamedServer::program().empty()) {
    std::printf("SKIP: named (BIND 9, Debian package bind9) is not installed; scripts/deps.sh installs it\n");
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
