// Endpoints that know each other only by id, reaching each other through the
// relay and its address records.
#include <gtest/gtest.h>

#include "net/lookup/address_lookup.h"
#include "net/lookup/address_record.h"
#include "net/lookup/txt_answer.h"
#include "relay/tests/relay_fixture.h"

namespace tavorin::relay::testing {
namespace {

using net::Connection;
using net::PathKind;

// One request and its echo on a fresh stream, `size` bytes each way.
asio::awaitable<bool> echo(Connection& client, Connection& server, size_t size) {
  const auto payload = testkit::pattern(size, 7);
  auto answer = [&]() -> asio::awaitable<bool> {
    auto s = co_await server.accept_bi();
    if (!s) co_return false;
    auto got = co_await s->recv.read_to_end(size);
    if (!got) co_return false;
    if (!(co_await s->send.write_all(*got))) co_return false;
    co_return (co_await s->send.finish()).ok();
  };
  auto ask = [&]() -> asio::awaitable<bool> {
    auto s = co_await client.open_bi();
    if (!s) co_return false;
    if (!(co_await s->send.write_all(payload)) || !(co_await s->send.finish())) co_return false;
    auto back = co_await s->recv.read_to_end(size);
    co_return back && *back == payload;
  };
  auto [a, b] = co_await (ask() && answer());
  co_return a && b;
}

TEST_F(RelayFixture, DevicesKnownOnlyByIdTalkThroughTheRelay) {
  auto a = bind(false), b = bind(false);
  ASSERT_TRUE(online_within(*a, 1s));
  ASSERT_TRUE(online_within(*b, 1s));
  // Each address names the home relay.
  EXPECT_EQ(a->address().relay_url(), relay_url());

  auto [dialled, accepted] = loop_.run(a->connect(b->id(), kSync) && b->accept());
  ASSERT_TRUE(dialled) << dialled.error().message();
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->remote_id(), a->id());
  EXPECT_EQ(dialled->path_kind(), PathKind::Relay);
  EXPECT_EQ(accepted->path_kind(), PathKind::Relay);
  EXPECT_FALSE(dialled->remote_address()) << "no direct address while relayed";
  EXPECT_TRUE(loop_.run(echo(*dialled, *accepted, 1 << 20)));
  EXPECT_GT(server_->stats().forwarded_bytes, 2u << 20);
}

// The record text the relay's DNS serves for `id`, asked with a plain query
// over UDP; nothing while there is none.
std::optional<std::string> served_record(uint16_t dns_port, const net::EndpointId& id) {
  std::vector<uint8_t> query{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1};
  for (const std::string& label : {net::dns_label(id), std::string("relay"), std::string("test")}) {
    query.push_back(static_cast<uint8_t>(label.size()));
    query.insert(query.end(), label.begin(), label.end());
  }
  query.insert(query.end(), {0, 0, 16, 0, 1});                 // root, TXT, IN
  query.insert(query.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});  // EDNS, 4096 bytes: the whole record
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  socket.send_to(asio::buffer(query), {asio::ip::address_v4::loopback(), dns_port});
  std::vector<uint8_t> answer(2048);
  socket.non_blocking(true);
  for (int i = 0; i < 100; ++i) {
    std::error_code ec;
    const size_t n = socket.receive(asio::buffer(answer), 0, ec);
    if (!ec) {
      auto texts = net::txt_records(answer.data(), n);
      if (texts.empty()) return std::nullopt;
      return texts.front();
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The record carries where the relay sees the device from, marked as
// observed: the relay connection's address with the QUIC socket's port.
TEST_F(RelayFixture, RecordCarriesTheAddressTheRelaySees) {
  auto b = bind(false);
  ASSERT_TRUE(online_within(*b, 1s));
  const net::IpAddr expected(asio::ip::address_v4::loopback(), b->port());
  std::optional<net::AddressRecord> record;
  for (int i = 0; i < 100; ++i) {
    if (auto text = served_record(dns_port_, b->id())) {
      auto parsed = net::AddressRecord::verified(*text, b->id());
      ASSERT_TRUE(parsed) << parsed.error().message();
      if (!parsed->observed.empty()) {
        record = *parsed;
        break;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(record) << "no record with an observed address";
  EXPECT_EQ(record->observed, std::vector<net::IpAddr>{expected});
  EXPECT_NE(std::find(record->direct.begin(), record->direct.end(), expected), record->direct.end())
      << "loopback is also an interface address here";
}

// With look-up, the published record gives the direct addresses, and the
// connection goes direct at once.
TEST_F(RelayFixture, LookUpByIdFindsTheDirectPath) {
  auto record_served = [&](const net::EndpointId& id) {
    auto lookup = net::AddressLookup::make("127.0.0.1:" + std::to_string(dns_port_), "relay.test");
    for (int i = 0; i < 100; ++i) {
      if (lookup->lookup_blocking(id)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  auto a = bind(true), b = bind(true);
  ASSERT_TRUE(online_within(*a, 1s));
  ASSERT_TRUE(online_within(*b, 1s));
  ASSERT_TRUE(record_served(b->id()));
  auto [dialled, accepted] = loop_.run(a->connect(b->id(), kSync) && b->accept());
  ASSERT_TRUE(dialled) << dialled.error().message();
  EXPECT_TRUE(loop_.run(echo(*dialled, *accepted, 64 << 10)));
  // Both copies of the first packets race; if the relay's won, the direct
  // path takes over at the next probe.
  for (int i = 0; i < 100 && dialled->path_kind() != PathKind::Direct; ++i) {
    loop_.run(echo(*dialled, *accepted, 1000));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(dialled->path_kind(), PathKind::Direct);
}

// Online follows the relay: gone with it, back when it is.
TEST_F(RelayFixture, OnlineFollowsTheRelay) {
  auto a = bind(false);
  ASSERT_TRUE(online_within(*a, 1s));
  EXPECT_TRUE(a->is_online());
  const uint16_t port = relay_port_, dns = dns_port_;
  server_->stop();
  server_.reset();
  ASSERT_TRUE(eventually_offline(*a));
  EXPECT_FALSE(online_within(*a, 300ms));
  EXPECT_FALSE(a->address().relay_url());
  start_relay(port, dns);
  EXPECT_TRUE(online_within(*a, 8s));
}

}  // namespace
}  // namespace tavorin::relay::testing
