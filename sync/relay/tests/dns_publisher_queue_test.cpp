// The publisher's queue while its server cannot be reached: changes for one
// name wait as one, the bound holds, and failures are counted.
#include "relay/dns_publisher.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "net/lookup/address_record.h"
#include "testkit/eventually.h"
#include "testkit/net_loop.h"

namespace tavorin::relay {
namespace {

// A loopback port nothing listens on (bound, then closed).
uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

TEST(DnsPublisherQueue, CoalescesPerNameAndStaysWithinItsBound) {
  testkit::Loop loop(1);
  DnsPublisherConfig config;
  config.server = {asio::ip::address_v4::loopback(), closed_port()};
  config.zone = "relay.test";
  config.key = {"tavorin-relay", std::vector<uint8_t>(32, 7)};
  config.max_pending = 2;
  config.first_retry = std::chrono::milliseconds(20);
  config.max_retry = std::chrono::milliseconds(40);
  auto publisher = DnsPublisher::start(loop.executor(), config).value();
  std::vector<net::AddressRecord> records;
  for (int i = 0; i < 3; ++i)
    records.push_back(net::AddressRecord::sign(testkit::random_secret(), std::string("tcp://127.0.0.1:1"), {},
                                               net::record_time_now())
                          .value());
  publisher->stored(records[0].id, records[0].to_text(), records[0].time_us);
  publisher->stored(records[0].id, records[0].to_text(), records[0].time_us + 1);  // the same name again
  publisher->removed(records[1].id);  // nothing of ours there: nothing to send
  publisher->stored(records[1].id, records[1].to_text(), records[1].time_us);
  publisher->stored(records[2].id, records[2].to_text(), records[2].time_us);  // beyond the bound
  ASSERT_TRUE(testkit::eventually([&] { return publisher->stats().sent_by[size_t(UpdateResult::Unreachable)] >= 3; }));
  const auto stats = publisher->stats();
  EXPECT_EQ(stats.pending, 2u);
  EXPECT_EQ(stats.dropped, 1u);
  EXPECT_EQ(stats.sent_by[size_t(UpdateResult::Success)], 0u);
  publisher->stop();
}

TEST(DnsPublisherQueue, RefusesAnOriginOutsideTheZone) {
  testkit::Loop loop(1);
  DnsPublisherConfig config;
  config.zone = "relay.test";
  config.origin = "elsewhere.test";
  config.key = {"k", std::vector<uint8_t>(32, 7)};
  EXPECT_FALSE(DnsPublisher::start(loop.executor(), config));
  config.origin = "records.relay.test";
  EXPECT_TRUE(DnsPublisher::start(loop.executor(), config));
  config.key.secret.clear();
  EXPECT_FALSE(DnsPublisher::start(loop.executor(), config));
}

}  // namespace
}  // namespace tavorin::relay
