// The relay and relayed endpoints attacked by strangers with nothing but
// fresh keys, over loopback: a crowd of senders filling a device's table of
// relayed peers, Pings never read, silent connections, more connections than
// the relay may hold, directory floods and records dated far from now, and a
// hostile relay passing another relay's challenge on.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <sys/resource.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <thread>

#include "net/lookup/address_lookup.h"
#include "net/lookup/address_record.h"
#include "net/lookup/dns_txt.h"
#include "net/relay/relay_client.h"
#include "net/relay/relay_link.h"
#include "net/relay/relay_protocol.h"
#include "port/open_file_limit.h"
#include "relay/tests/raw_relay_client.h"
#include "relay/tests/relay_fixture.h"
#include "testkit/eventually.h"

namespace tavorin::relay::testing {
namespace {

using net::Connection;
using net::EndpointId;
using net::SecretKey;
using net::relay::FrameType;

using testkit::eventually;

// True when the peer closed the connection (a read ends at once).
bool closed_by_peer(RawClient& raw) {
  std::array<uint8_t, 64> buffer;
  std::error_code ec;
  raw.socket.read_some(asio::buffer(buffer), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Opens a stream to `to` by id alone (through the relay) and echoes a line.
asio::awaitable<bool> echo_by_id(std::shared_ptr<net::Endpoint> from, EndpointId to) {
  auto connection = co_await from->connect(to, kSync);
  if (!connection) co_return false;
  auto s = co_await connection->open_bi();
  if (!s) co_return false;
  std::vector<uint8_t> line{'o', 'k'};
  if (!co_await s->send.write_all(line) || !co_await s->send.finish()) co_return false;
  auto back = co_await s->recv.read_to_end(16);
  co_return back && *back == line;
}

asio::awaitable<void> echo_first_stream(std::shared_ptr<net::Endpoint> server) {
  auto connection = co_await server->accept();
  if (!connection) co_return;
  auto s = co_await connection->accept_bi();
  if (!s) co_return;
  auto data = co_await s->recv.read_to_end(16);
  if (data && co_await s->send.write_all(*data)) (void)co_await s->send.finish();
  (void)co_await s->send.stopped();
}

class RelayAttackTest : public RelayFixture {
 protected:
  void SetUp() override {}  // each test starts the relay it needs

  void start_relay_with(RelayServerConfig config) {
    config.listen = {{asio::ip::address_v4::loopback(), 0}};
    config.plain_tcp = true;
    config.dns_origin = "relay.test";
    config.dns_listen = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    server_ = std::move(RelayServer::start(relay_loop_.executor(), std::move(config)).value());
    relay_port_ = server_->tcp_endpoints().front().port();
    dns_port_ = server_->dns_endpoint()->port();
  }
};

// More fresh keys than a device keeps relayed peers, each sending it one
// datagram through the relay, do not make it unreachable: the least recently
// used stranger is forgotten, and an honest device still gets through.
TEST_F(RelayAttackTest, CrowdOfStrangersCannotFillADevicesRelayTable) {
  start_relay();
  auto victim = bind(false);
  ASSERT_TRUE(online_within(*victim, 5s));
  asio::co_spawn(loop_.executor(), echo_first_stream(victim), asio::detached);
  const std::vector<uint8_t> junk(40, 0x5a);
  for (size_t i = 0; i < net::RelayLink::kMaxStandIns + 4; ++i) {
    RawClient stranger(relay_port_);
    ASSERT_TRUE(stranger.login(testkit::random_secret(), relay_url()));
    stranger.write(net::relay::datagram_frame(FrameType::Send, victim->id().bytes(), junk));
  }
  ASSERT_TRUE(eventually([&] { return server_->stats().forwarded_datagrams >= net::RelayLink::kMaxStandIns + 4; }));
  auto honest = bind(false);
  ASSERT_TRUE(online_within(*honest, 5s));
  EXPECT_TRUE(loop_.run(echo_by_id(honest, victim->id())));
  // The echo task may still wait on its stream, holding the victim.
  loop_.run(victim->close());
}

// Pings that are never read cost the relay no more than the client's queue
// bound, and a client that reads nothing is dropped although it keeps
// sending; long Pings are not answered at all.
TEST_F(RelayAttackTest, PingsNeverReadAreBoundedAndTheReaderIsDropped) {
  RelayServerConfig config;
  config.client_queue_bytes = 64 << 10;
  config.silence_limit = 2s;
  start_relay_with(config);
  RawClient pinger(relay_port_);
  pinger.socket.set_option(asio::socket_base::receive_buffer_size(4096));
  ASSERT_TRUE(pinger.login(testkit::random_secret(), relay_url()));
  ASSERT_TRUE(eventually([&] { return server_->stats().clients == 1; }));
  const std::vector<uint8_t> nonce(8, 1), long_ping(60000, 2);
  // Pings until the relay drops the pinger: its write stalls once the kernel's
  // buffers are full, and is stuck past the limit some seconds later (more
  // under a slow build, so the bound is generous).
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool dropped = false;
  uint64_t most_queued = 0;
  for (int i = 0; !dropped && std::chrono::steady_clock::now() < until; ++i) {
    std::error_code ec;
    const auto& payload = i % 100 == 0 ? long_ping : nonce;
    asio::write(pinger.socket, asio::buffer(net::relay::encode_frame(FrameType::Ping, payload)), ec);
    const auto stats = server_->stats();
    most_queued = std::max(most_queued, stats.queued_bytes);
    dropped = ec || stats.clients == 0;
  }
  EXPECT_LE(most_queued, config.client_queue_bytes);
  EXPECT_TRUE(dropped);
}

// Silent connections, from one source or from many, do not lock an honest
// client out: a source may hold only a few that have not authenticated, and
// when the relay holds its most the oldest goes for the newcomer.
TEST_F(RelayAttackTest, SilentConnectionsDoNotLockHonestClientsOut) {
  RelayServerConfig config;
  config.max_pending = 32;
  config.max_pending_per_source = 4;
  start_relay_with(config);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<RawClient>(relay_port_, "127.0.0.2"));
  for (int i = 0; i < 40; ++i)
    silent.push_back(std::make_unique<RawClient>(relay_port_, ("127.0.1." + std::to_string(i + 1)).c_str()));
  ASSERT_TRUE(eventually([&] { return server_->stats().refused >= 36; }));
  EXPECT_LE(server_->stats().pending, config.max_pending);
  auto honest = bind(false);
  EXPECT_TRUE(online_within(*honest, 3s));
}

// Past the connection limit (kept below the file limit) a connection is
// closed at once, before any challenge; those held before it go on.
TEST_F(RelayAttackTest, ConnectionsPastTheLimitAreClosedAtOnce) {
  RelayServerConfig config;
  config.max_connections = 4;
  start_relay_with(config);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i)
    held.push_back(std::make_unique<RawClient>(relay_port_, ("127.0.2." + std::to_string(i + 1)).c_str()));
  ASSERT_TRUE(eventually([&] { return server_->stats().connections == 4; }));
  RawClient late(relay_port_, "127.0.2.9");
  EXPECT_TRUE(closed_by_peer(late));
  EXPECT_TRUE(held.front()->login(testkit::random_secret(), relay_url()));
}

// The soft limit on open files rises to the hard one.
TEST(OpenFileLimitTest, SoftLimitRisesToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 2048 || limit.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "hard limit too low to show it";
  rlimit lowered = limit;
  lowered.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto raised = port::raise_open_file_limit();
  ASSERT_TRUE(raised);
  EXPECT_EQ(*raised, limit.rlim_max);
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(lowered.rlim_cur, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

struct Publisher {
  SecretKey key = testkit::random_secret();
  EndpointId id = EndpointId::of_secret(key);
};

// Publishes a record dated `time_us` through a raw client from `from`.
void publish(uint16_t port, const std::string& url, const Publisher& p, uint64_t time_us, const char* from) {
  RawClient raw(port, from);
  ASSERT_TRUE(raw.login(p.key, url));
  auto record = net::AddressRecord::sign(p.key, url, {*net::parse_ip_addr("127.0.0.1:4433")}, time_us).value();
  raw.write(net::relay::text_frame(FrameType::Publish, record.to_text()));
  raw.write(net::relay::encode_frame(FrameType::Ping, std::vector<uint8_t>(8, 0)));
  ASSERT_EQ(raw.read().type, FrameType::Pong);  // the Publish before it is handled
}

// Records dated far ahead are not taken (so they neither outlive honest
// records nor lock their own device out), and one source publishing for
// many keys loses its own oldest records, not anyone else's.
TEST_F(RelayAttackTest, DirectoryKeepsHonestRecordsUnderFloodsAndFutureDates) {
  RelayServerConfig config;
  config.max_records = 50;
  config.max_records_per_source = 10;
  start_relay_with(config);
  auto lookup = net::AddressLookup::make("127.0.0.1:" + std::to_string(dns_port_), "relay.test");
  const uint64_t now = net::record_time_now();
  const uint64_t ten_years = uint64_t{10} * 365 * 24 * 3600 * 1000000;

  Publisher honest, clock_gone_wrong;
  publish(relay_port_, relay_url(), honest, now, "127.0.0.1");
  publish(relay_port_, relay_url(), clock_gone_wrong, now + ten_years, "127.0.0.1");
  EXPECT_FALSE(lookup->lookup_blocking(clock_gone_wrong.id)) << "a record from the future is not served";
  publish(relay_port_, relay_url(), clock_gone_wrong, now + 1, "127.0.0.1");
  EXPECT_TRUE(lookup->lookup_blocking(clock_gone_wrong.id)) << "and does not lock its device out";

  std::vector<Publisher> flood(100);
  for (auto& p : flood) publish(relay_port_, relay_url(), p, now + ten_years, "127.0.0.3");
  for (auto& p : flood) publish(relay_port_, relay_url(), p, now, "127.0.0.3");
  EXPECT_LE(server_->stats().records, 12u);
  EXPECT_TRUE(lookup->lookup_blocking(honest.id)) << "the honest record survives the flood";
}

// A record of many addresses, too long for any UDP answer, is still found:
// the relay answers truncated and the look-up asks again over TCP.
TEST_F(RelayAttackTest, LongRecordIsFoundOverTcpAfterATruncatedAnswer) {
  start_relay();
  Publisher device;
  std::vector<net::IpAddr> many;
  for (int i = 0; i < 60; ++i) many.push_back(*net::parse_ip_addr("[2001:db8::" + std::to_string(i + 1) + "]:4433"));
  auto record = net::AddressRecord::sign(device.key, relay_url(), many, net::record_time_now()).value();
  ASSERT_GT(record.to_text().size(), net::kMaxEdnsAnswer);
  RawClient raw(relay_port_);
  ASSERT_TRUE(raw.login(device.key, relay_url()));
  raw.write(net::relay::text_frame(FrameType::Publish, record.to_text()));
  auto lookup = net::AddressLookup::make("127.0.0.1:" + std::to_string(dns_port_), "relay.test");
  ASSERT_TRUE(eventually([&] { return lookup->lookup_blocking(device.id).ok(); }));
  EXPECT_TRUE(lookup->lookup_blocking(device.id)->same_as(record.to_peer_address()));
}

// Queries without EDNS, as from a forged source, draw at most three times
// their size each, and after a burst the rate limit leaves most unanswered.
TEST_F(RelayAttackTest, DnsAnswersAreNoAmplifier) {
  start_relay();
  Publisher device;
  std::vector<net::IpAddr> some;
  for (int i = 0; i < 40; ++i) some.push_back(*net::parse_ip_addr("[2001:db8::" + std::to_string(i + 1) + "]:4433"));
  RawClient raw(relay_port_);
  ASSERT_TRUE(raw.login(device.key, relay_url()));
  auto record = net::AddressRecord::sign(device.key, relay_url(), some, net::record_time_now()).value();
  raw.write(net::relay::text_frame(FrameType::Publish, record.to_text()));
  auto lookup = net::AddressLookup::make("127.0.0.1:" + std::to_string(dns_port_), "relay.test");
  ASSERT_TRUE(eventually([&] { return lookup->lookup_blocking(device.id).ok(); }));

  // From another loopback address than the look-up's, so the bucket is fresh.
  asio::io_context io;
  asio::ip::udp::socket attacker(io, {asio::ip::make_address("127.0.3.1"), 0});
  const std::string name = net::dns_label(device.id) + ".relay.test";
  std::vector<uint8_t> query{0xab, 0xcd, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (size_t at = 0; at <= name.size();) {
    size_t end = std::min(name.find('.', at), name.size());
    query.push_back(static_cast<uint8_t>(end - at));
    query.insert(query.end(), name.begin() + static_cast<long>(at), name.begin() + static_cast<long>(end));
    at = end + 1;
  }
  query.insert(query.end(), {0, 0, net::kTypeTxt, 0, 1});
  const asio::ip::udp::endpoint relay_dns(asio::ip::address_v4::loopback(), dns_port_);
  constexpr int kQueries = 200;
  for (int i = 0; i < kQueries; ++i) attacker.send_to(asio::buffer(query), relay_dns);
  attacker.non_blocking(true);
  size_t replies = 0, reply_bytes = 0, largest = 0;
  const auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    std::array<uint8_t, 4096> buffer;
    std::error_code ec;
    size_t n = attacker.receive(asio::buffer(buffer), 0, ec);
    if (ec) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ++replies;
    reply_bytes += n;
    largest = std::max(largest, n);
  }
  EXPECT_LE(largest, 3 * query.size());
  EXPECT_LT(replies, size_t{kQueries});
  EXPECT_LE(reply_bytes, kQueries * query.size());  // less than the flood itself
}

// Sits between a device and the relay as the relay's front (the relay knows
// itself by this address too) and keeps a copy of every datagram the relay
// delivers to the device, as anyone who sees relayed traffic could.
class Tap {
 public:
  Tap() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {}
  ~Tap() {
    std::error_code ignored;
    device_.shutdown(asio::socket_base::shutdown_both, ignored);
    relay_.shutdown(asio::socket_base::shutdown_both, ignored);
    for (auto& t : threads_) t.join();
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  void start(uint16_t relay_port) {
    acceptor_.accept(device_);
    relay_.connect({asio::ip::address_v4::loopback(), relay_port});
    threads_.emplace_back([this] { pump_up(); });
    threads_.emplace_back([this] { pump_down(); });
  }
  std::optional<std::vector<uint8_t>> last_delivered() {
    std::lock_guard lock(mutex_);
    if (delivered_.empty()) return std::nullopt;
    return delivered_.back();
  }

 private:
  void pump_up() {
    std::array<uint8_t, 65536> buffer;
    std::error_code ec;
    for (;;) {
      size_t n = device_.read_some(asio::buffer(buffer), ec);
      if (ec || !asio::write(relay_, asio::buffer(buffer.data(), n), ec) || ec) return;
    }
  }
  void pump_down() {
    std::error_code ec;
    for (;;) {
      std::array<uint8_t, net::relay::kHeaderSize> h;
      if (!asio::read(relay_, asio::buffer(h), ec) || ec) return;
      auto header = net::relay::parse_header(h);
      if (!header) return;
      std::vector<uint8_t> payload(header->length);
      if (header->length && (!asio::read(relay_, asio::buffer(payload), ec) || ec)) return;
      if (header->type == FrameType::Receive && payload.size() > 32) {
        std::lock_guard lock(mutex_);
        delivered_.emplace_back(payload.begin() + 32, payload.end());
      }
      asio::write(device_, asio::buffer(net::relay::encode_frame(header->type, payload)), ec);
      if (ec) return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket device_{io_}, relay_{io_};
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> delivered_;
};

// One relayed packet, copied and sent again from another address, does not
// take the connection's path there: the address is only probed, and as it
// never echoes the probe the path stays on the relay and the transfer that
// follows arrives whole.
TEST_F(RelayAttackTest, ReplayedRelayedPacketDoesNotTakeThePathOver) {
  Tap tap;
  RelayServerConfig config;
  config.urls = {tap.url()};
  start_relay_with(config);
  std::thread front([&] { tap.start(relay_port_); });
  net::EndpointConfig through_tap;
  through_tap.relay_urls = {tap.url()};
  through_tap.punch_holes = false;
  auto victim = net::Endpoint::bind(loop_.executor(), testkit::random_secret(), {kSync}, through_tap).value();
  front.join();
  ASSERT_TRUE(online_within(*victim, 5s));
  auto client = bind(false);
  ASSERT_TRUE(online_within(*client, 5s));
  auto [dialled, accepted] = loop_.run(client->connect(victim->id(), kSync) && victim->accept());
  ASSERT_TRUE(dialled && accepted);
  ASSERT_EQ(accepted->path_kind(), net::PathKind::Relay);

  // The attacker's copy, from its own address.
  ASSERT_TRUE(eventually([&] { return tap.last_delivered().has_value(); }));
  asio::io_context io;
  asio::ip::udp::socket attacker(io, {asio::ip::address_v4::loopback(), 0});
  attacker.send_to(asio::buffer(*tap.last_delivered()), {asio::ip::address_v4::loopback(), victim->port()});
  std::this_thread::sleep_for(200ms);

  constexpr size_t kBytes = 4 << 20;
  auto serve = [](Connection c) -> asio::awaitable<bool> {
    auto s = co_await c.accept_bi();
    if (!s || !co_await s->recv.read_to_end(16)) co_return false;
    const auto bytes = testkit::pattern(kBytes, 3);
    co_return co_await s->send.write_all(bytes) && co_await s->send.finish();
  };
  auto fetch = [](Connection c) -> asio::awaitable<bool> {
    auto s = co_await c.open_bi();
    if (!s || !co_await s->send.finish()) co_return false;
    asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
    auto got = co_await (s->recv.read_to_end(kBytes) || limit.async_wait(asio::use_awaitable));
    co_return got.index() == 0 && std::get<0>(got) && *std::get<0>(got) == testkit::pattern(kBytes, 3);
  };
  auto [served, fetched] = loop_.run(serve(*accepted) && fetch(*dialled));
  EXPECT_TRUE(served);
  EXPECT_TRUE(fetched) << "the transfer stalled";
  EXPECT_EQ(accepted->path_kind(), net::PathKind::Relay);
  // All the attacker's address got is a probe or two, never the transfer.
  attacker.non_blocking(true);
  size_t to_attacker = 0;
  std::array<uint8_t, 2048> buffer;
  std::error_code ec;
  while (true) {
    size_t n = attacker.receive(asio::buffer(buffer), 0, ec);
    if (ec) break;
    to_attacker += n;
  }
  EXPECT_LT(to_attacker, 1000u);
  loop_.run(victim->close());
}

// A hostile relay that passes an honest relay's challenge to its own client
// and the answer back does not get logged in there as that client: the proof
// names the relay the client dialled.
TEST_F(RelayAttackTest, ChallengePassedOnByAnotherRelayDoesNotLogIn) {
  start_relay();
  asio::io_context hostile_io;
  asio::ip::tcp::acceptor hostile(hostile_io, {asio::ip::address_v4::loopback(), 0});
  const std::string hostile_url = "tcp://127.0.0.1:" + std::to_string(hostile.local_endpoint().port());
  std::promise<FrameType> verdict;
  std::thread man_in_the_middle([&] {
    asio::ip::tcp::socket victim(hostile_io);
    hostile.accept(victim);
    RawClient honest_relay(relay_port_);
    auto challenge = honest_relay.read();
    asio::write(victim, asio::buffer(net::relay::encode_frame(challenge.type, challenge.payload)));
    std::array<uint8_t, net::relay::kHeaderSize> h;
    asio::read(victim, asio::buffer(h));
    std::vector<uint8_t> answer(net::relay::parse_header(h)->length);
    asio::read(victim, asio::buffer(answer));
    honest_relay.write(net::relay::encode_frame(FrameType::Auth, answer));
    verdict.set_value(honest_relay.read().type);
  });
  auto victim = net::RelayClient::start(loop_.executor(), testkit::random_secret(), {hostile_url}, {});
  auto result = verdict.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), FrameType::Refused);
  EXPECT_EQ(server_->stats().clients, 0u);
  victim->close();
  man_in_the_middle.join();
}

}  // namespace
}  // namespace tavorin::relay::testing
