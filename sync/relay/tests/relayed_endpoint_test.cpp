// Endpoints that know each other only by id, reaching each other through the
// relay and its address records.
#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "net/lookup/address_lookup.h"
#include "net/lookup/address_record.h"
#include "net/lookup/txt_answer.h"
#include "net/relay/mapping_probe.h"
#include "net/relay/relay_protocol.h"
#include "relay/tests/relay_fixture.h"
#include "testkit/eventually.h"

namespace tavorin::relay::testing {
namespace {

using net::Connection;
using net::PathKind;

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

// With hole punching on, two devices on one machine that met through the
// relay tell each other their addresses, move to a direct path, and the
// stream goes on over it.
TEST_F(RelayFixture, RelayedConnectionPunchesThroughToADirectPath) {
  net::EndpointConfig config;
  config.relay_urls = {relay_url()};
  auto bind_punching = [&] {
    return net::Endpoint::bind(loop_.executor(), testkit::random_secret(), {kSync}, config).value();
  };
  auto a = bind_punching(), b = bind_punching();
  ASSERT_TRUE(online_within(*a, 1s));
  ASSERT_TRUE(online_within(*b, 1s));
  auto [dialled, accepted] = loop_.run(a->connect(b->id(), kSync) && b->accept());
  ASSERT_TRUE(dialled) << dialled.error().message();
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_TRUE(testkit::eventually([&] {
    return dialled->path_kind() == PathKind::Direct && accepted->path_kind() == PathKind::Direct;
  }, 3s)) << "still relayed: dialler " << int(dialled->path_kind()) << ", listener " << int(accepted->path_kind());
  const auto relayed = server_->stats().forwarded_bytes;
  EXPECT_TRUE(loop_.run(echo(*dialled, *accepted, 1 << 20)));
  EXPECT_LT(server_->stats().forwarded_bytes - relayed, 64u << 10) << "the stream went through the relay";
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

// A fake relay over real sockets tells a real endpoint an observed address
// and where to probe; of three answers to the endpoint's probe only the one
// with its nonce, from the probed address, makes it into the record.
TEST(MappingProbe, OnlyTheAnswerToOurProbeFromTheRelayCounts) {
  namespace rp = net::relay;
  testkit::Loop loop;
  asio::io_context io;
  const auto loopback = asio::ip::address_v4::loopback();
  asio::ip::tcp::acceptor acceptor(io, {loopback, 0});
  asio::ip::udp::socket prober(io, {loopback, 0}), stranger(io, {loopback, 0});
  net::EndpointConfig config;
  config.relay_urls = {"tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())};
  config.punch_holes = false;
  auto ep = net::Endpoint::bind(loop.executor(), testkit::random_secret(), {kSync}, config).value();

  auto relay = acceptor.accept();
  auto read_frame = [&] {
    std::array<uint8_t, rp::kHeaderSize> h;
    asio::read(relay, asio::buffer(h));
    auto header = rp::parse_header(h).value();
    rp::Frame f{header.type, std::vector<uint8_t>(header.length)};
    asio::read(relay, asio::buffer(f.payload));
    return f;
  };
  asio::write(relay, asio::buffer(rp::challenge_frame(rp::Challenge{})));
  ASSERT_EQ(read_frame().type, rp::FrameType::Auth);
  const net::IpAddr seen_tcp(asio::ip::make_address("203.0.113.1"), 40000);
  std::vector<uint8_t> verdict = rp::encode_frame(rp::FrameType::AuthOk);
  for (const auto& f : {rp::observed_frame(seen_tcp),
                        rp::probe_at_frame({loopback, prober.local_endpoint().port()})})
    verdict.insert(verdict.end(), f.begin(), f.end());
  asio::write(relay, asio::buffer(verdict));

  std::array<uint8_t, 256> probe;
  asio::ip::udp::endpoint from;
  const size_t n = prober.receive_from(asio::buffer(probe), from);
  auto nonce = net::parse_mapping_probe(std::span(probe.data(), n));
  ASSERT_TRUE(nonce) << "a probe of " << n << " bytes";
  EXPECT_EQ(from.port(), ep->port()) << "the probe leaves from the QUIC socket";
  auto other_nonce = *nonce;
  other_nonce[0] ^= 1;
  const net::IpAddr forged(asio::ip::make_address("198.51.100.1"), 1),
      unsolicited(asio::ip::make_address("198.51.100.2"), 2), mapped(asio::ip::make_address("198.51.100.3"), 3);
  stranger.send_to(asio::buffer(net::mapping_answer(*nonce, forged)), from);
  prober.send_to(asio::buffer(net::mapping_answer(other_nonce, unsolicited)), from);
  prober.send_to(asio::buffer(net::mapping_answer(*nonce, mapped)), from);

  // Records as published, until one carries the mapping.
  std::optional<net::AddressRecord> record;
  for (int i = 0; i < 10 && !record; ++i) {
    auto f = read_frame();
    if (f.type != rp::FrameType::Publish) continue;
    auto r = net::AddressRecord::verified(std::string(f.payload.begin(), f.payload.end()), ep->id());
    ASSERT_TRUE(r) << r.error().message();
    for (const auto& o : r->observed) {
      EXPECT_NE(o, forged);
      EXPECT_NE(o, unsolicited);
    }
    if (!r->observed.empty() && r->observed.front() == mapped) record = *r;
  }
  ASSERT_TRUE(record) << "no record with the mapping";
  EXPECT_EQ(record->observed, (std::vector<net::IpAddr>{mapped, {seen_tcp.address(), ep->port()}}));
  loop.run(ep->close());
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
