// tavorin-relay on loopback with real relay clients and raw TCP clients.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cctype>
#include <cstring>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "net/lookup/address_lookup.h"
#include "net/lookup/address_record.h"
#include "net/relay/relay_client.h"
#include "net/relay/relay_link.h"
#include "net/relay/mapping_probe.h"
#include "net/relay/relay_protocol.h"
#include "port/random_bytes.h"
#include "testkit/net_loop.h"
#include "relay/relay_server.h"
#include "relay/tests/raw_relay_client.h"
#include "testkit/eventually.h"

namespace tavorin::relay {
namespace {

using namespace std::chrono_literals;
using net::EndpointId;
using net::SecretKey;
using net::relay::FrameType;
namespace nt = testkit;

using testkit::eventually;

// A relay client whose received datagrams are kept for the test to look at.
struct Device {
  SecretKey key = nt::random_secret();
  EndpointId id = EndpointId::of_secret(key);
  std::mutex mutex;
  std::vector<std::pair<EndpointId, std::vector<uint8_t>>> received;
  std::optional<net::IpAddr> observed;  // what the relay said it sees
  std::shared_ptr<net::RelayClient> client;
  std::optional<asio::strand<asio::any_io_executor>> strand;  // the client's, when the test needs it

  void start(asio::any_io_executor ex, std::vector<std::string> urls) {
    if (!strand) strand = asio::make_strand(ex);
    client = net::RelayClient::start(*strand, key, std::move(urls),
                                     {[this](const net::relay::PeerKey& from, std::span<const uint8_t> d) {
                                        std::lock_guard lock(mutex);
                                        received.emplace_back(EndpointId::from_bytes(from).value(),
                                                              std::vector<uint8_t>(d.begin(), d.end()));
                                      },
                                      nullptr,
                                      [this](const net::IpAddr& seen) {
                                        std::lock_guard lock(mutex);
                                        observed = seen;
                                      },
                                      nullptr},
                                     {});
  }
  // The client's handlers point here: none may run once this is gone.
  ~Device() {
    if (!client) return;
    auto stopped = std::make_shared<std::promise<void>>();
    client->close([stopped] { stopped->set_value(); });
    stopped->get_future().wait_for(std::chrono::seconds(10));
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return received.size();
  }
};

class RelayServerTest : public ::testing::Test {
 protected:
  void start_relay(uint16_t port = 0) {
    RelayServerConfig config;
    config.listen = {{asio::ip::address_v4::loopback(), port}};
    config.plain_tcp = true;
    config.dns_origin = "relay.test";
    config.dns_listen = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    config.client_queue_bytes = 64 << 10;
    if (probe_) config.probe_port = 0;
    config.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    };
    server_ = std::move(RelayServer::start(relay_loop_.executor(), std::move(config)).value());
  }
  uint16_t port() const { return server_->tcp_endpoints().front().port(); }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port()); }
  // Starts both devices' clients on this relay; whether both logged in.
  bool start_at_home(Device& a, Device& b) {
    a.start(loop_.executor(), {url()});
    b.start(loop_.executor(), {url()});
    return eventually([&] { return a.client->home() && b.client->home(); });
  }
  std::vector<std::string> log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // The log outlives the loops, whose last handlers may still write to it.
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  nt::Loop relay_loop_{1};
  nt::Loop loop_;
  std::unique_ptr<RelayServer> server_;
  bool probe_ = false;  // answer mapping probes
};

using testing::RawClient;

// An event word, then one or more ` key=value` fields: a value is either
// quoted (with `\"` and `\\` escaped) or free of spaces, quotes, '=' and '\'.
bool event_with_fields(std::string_view line) {
  auto word = [&](size_t at) {
    size_t end = at;
    while (end < line.size() && (std::islower(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
    return end;
  };
  size_t at = word(0);
  if (at == 0) return false;
  size_t fields = 0;
  while (at < line.size()) {
    if (line[at] != ' ') return false;
    const size_t key_end = word(at + 1);
    if (key_end == at + 1 || key_end >= line.size() || line[key_end] != '=') return false;
    at = key_end + 1;
    if (at < line.size() && line[at] == '"') {
      for (++at; at < line.size() && line[at] != '"'; ++at)
        if (line[at] == '\\' && ++at == line.size()) return false;
      if (at == line.size()) return false;
      ++at;
    } else {
      const size_t value_end = line.find_first_of(" \"=\\", at);
      const size_t end = value_end == std::string_view::npos ? line.size() : value_end;
      if (end == at) return false;
      at = end;
    }
    ++fields;
  }
  return fields > 0;
}

TEST_F(RelayServerTest, ForwardsDatagramsBetweenAuthenticatedClients) {
  start_relay();
  Device a, b;
  ASSERT_TRUE(start_at_home(a, b));
  EXPECT_EQ(*a.client->home(), url());

  const std::vector<uint8_t> hello{'h', 'i'};
  a.client->send(b.id, hello);
  ASSERT_TRUE(eventually([&] { return b.count() == 1; }));
  EXPECT_EQ(b.received[0].first, a.id) << "the source is the sender's authenticated id";
  EXPECT_EQ(b.received[0].second, hello);

  // To an id nobody holds: dropped, nothing else happens.
  a.client->send(EndpointId::of_secret(nt::random_secret()), hello);
  b.client->send(a.id, hello);
  ASSERT_TRUE(eventually([&] { return a.count() == 1; }));
  EXPECT_GE(server_->stats().dropped_datagrams, 1u);
}

// A run of Send frames in one write, as a relay client sends a GSO batch,
// interleaved with frames for a second recipient: each frame is rewritten in
// place into a Receive frame from the sender and reaches its own recipient,
// intact and in order, and the counters count every one.
TEST_F(RelayServerTest, ForwardsARunOfFramesInOrderEachToItsRecipient) {
  start_relay();
  const SecretKey a_key = nt::random_secret(), b_key = nt::random_secret(), c_key = nt::random_secret();
  RawClient a(port()), b(port()), c(port());
  ASSERT_TRUE(a.login(a_key, url()));
  ASSERT_TRUE(b.login(b_key, url()));
  ASSERT_TRUE(c.login(c_key, url()));
  // A client is in the relay's table before it hears AuthOk, so datagrams
  // sent to it as soon as it is logged in find it.
  ASSERT_EQ(server_->stats().clients, 3u);
  const auto a_id = EndpointId::of_secret(a_key).bytes(), b_id = EndpointId::of_secret(b_key).bytes(),
             c_id = EndpointId::of_secret(c_key).bytes();

  struct Run {
    size_t bytes, segment;
    bool to_b;
  } runs[] = {{1200 * 10, 1200, true}, {1, 1, false}, {1452 * 3 + 7, 1452, true}, {0, 1, true},
              {3000, 1000, false},     {30000, 30000, true}, {10 * 1200, 1200, true}};
  // All of it fits the recipients' queues (64 KiB here): nothing may be dropped.
  std::vector<uint8_t> wire;
  std::vector<std::vector<uint8_t>> for_b, for_c;
  uint32_t seed = 1;
  for (const auto& run : runs) {
    const auto data = nt::pattern(run.bytes, seed++);
    net::relay::append_datagram_frames(wire, FrameType::Send, run.to_b ? b_id : c_id, data, run.segment);
    for (size_t at = 0; at < data.size(); at += run.segment)
      (run.to_b ? for_b : for_c)
          .emplace_back(data.begin() + at, data.begin() + std::min(at + run.segment, data.size()));
  }
  a.write(wire);

  size_t bytes = 0;
  for (auto [reader, expected] : {std::pair{&b, &for_b}, std::pair{&c, &for_c}}) {
    for (size_t i = 0; i < expected->size(); ++i) {
      auto frame = reader->read();
      ASSERT_EQ(frame.type, FrameType::Receive);
      auto datagram = net::relay::parse_datagram(frame.payload).value();
      EXPECT_EQ(datagram.peer, a_id) << "the source is the sender's id, written over the destination";
      ASSERT_TRUE(std::equal(datagram.datagram.begin(), datagram.datagram.end(), (*expected)[i].begin(),
                             (*expected)[i].end()))
          << "datagram " << i << " intact and in its place (" << datagram.datagram.size() << " bytes, "
          << (*expected)[i].size() << " sent)";
      bytes += datagram.datagram.size();
    }
  }
  const auto stats = server_->stats();
  EXPECT_EQ(stats.forwarded_datagrams, for_b.size() + for_c.size());
  EXPECT_EQ(stats.forwarded_bytes, bytes);
  EXPECT_EQ(stats.dropped_datagrams, 0u);
  // Bytes count as queued until their write has completed, just after they
  // could be read.
  EXPECT_TRUE(eventually([&] { return server_->stats().queued_bytes == 0; }));
}

// Datagrams leave from where they were read, in runs of frames that stand
// back to back there for one recipient. Whatever breaks a run (a frame for
// nobody, a Ping, a Publish, a frame for another client) must neither reach
// anyone nor shift what follows it, and a client's own Pong keeps its place
// among the datagrams it sent to itself.
TEST_F(RelayServerTest, FramesBetweenForwardedOnesNeitherLeakNorReorder) {
  start_relay();
  const SecretKey a_key = nt::random_secret(), b_key = nt::random_secret();
  RawClient a(port()), b(port());
  ASSERT_TRUE(a.login(a_key, url()));
  ASSERT_TRUE(b.login(b_key, url()));
  const auto a_id = EndpointId::of_secret(a_key).bytes(), b_id = EndpointId::of_secret(b_key).bytes();
  const auto nobody = EndpointId::of_secret(nt::random_secret()).bytes();

  enum class Kind { ToB, ToA, ToNobody, Ping, Publish };
  struct Case {
    const char* name;
    std::vector<Kind> frames;
  } cases[] = {
      {"a frame for nobody inside a run", {Kind::ToB, Kind::ToB, Kind::ToNobody, Kind::ToB}},
      {"a ping inside a run", {Kind::ToB, Kind::Ping, Kind::ToB, Kind::ToB}},
      {"a client's pong among its datagrams to itself", {Kind::ToA, Kind::Ping, Kind::ToA, Kind::ToB, Kind::ToA}},
      {"recipients taking turns", {Kind::ToB, Kind::ToA, Kind::ToB, Kind::ToNobody, Kind::ToA, Kind::ToB}},
      {"a publish between runs (not a record: ignored)", {Kind::ToB, Kind::Publish, Kind::ToB}},
  };
  uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> wire;
    // What each client must read, in order: a datagram's bytes, or a Pong's.
    std::vector<std::pair<FrameType, std::vector<uint8_t>>> for_a, for_b;
    uint64_t forwarded = 0, for_nobody = 0;
    for (Kind kind : c.frames) {
      const auto data = nt::pattern(900 + seed % 7 * 100, seed);
      ++seed;
      switch (kind) {
        case Kind::ToB:
        case Kind::ToA:
        case Kind::ToNobody: {
          const auto& to = kind == Kind::ToB ? b_id : kind == Kind::ToA ? a_id : nobody;
          net::relay::append_datagram_frames(wire, FrameType::Send, to, data, data.size());
          if (kind == Kind::ToNobody) {
            ++for_nobody;
          } else {
            (kind == Kind::ToB ? for_b : for_a).emplace_back(FrameType::Receive, data);
            ++forwarded;
          }
          break;
        }
        case Kind::Ping: {
          const std::vector<uint8_t> nonce(data.begin(), data.begin() + 8);
          const auto ping = net::relay::encode_frame(FrameType::Ping, nonce);
          wire.insert(wire.end(), ping.begin(), ping.end());
          for_a.emplace_back(FrameType::Pong, nonce);
          break;
        }
        case Kind::Publish: {
          const auto publish = net::relay::text_frame(FrameType::Publish, "not a record");
          wire.insert(wire.end(), publish.begin(), publish.end());
          break;
        }
      }
    }
    const auto before = server_->stats();
    a.write(wire);  // one write: the relay reads it whole or nearly
    for (auto [reader, expected] : {std::pair{&a, &for_a}, std::pair{&b, &for_b}}) {
      for (size_t i = 0; i < expected->size(); ++i) {
        auto frame = reader->read();
        ASSERT_EQ(frame.type, (*expected)[i].first) << "frame " << i;
        if (frame.type == FrameType::Pong) {
          EXPECT_EQ(frame.payload, (*expected)[i].second) << "frame " << i;
          continue;
        }
        auto datagram = net::relay::parse_datagram(frame.payload).value();
        EXPECT_EQ(datagram.peer, a_id) << "frame " << i;
        ASSERT_TRUE(std::equal(datagram.datagram.begin(), datagram.datagram.end(), (*expected)[i].second.begin(),
                               (*expected)[i].second.end()))
            << "frame " << i << ": " << datagram.datagram.size() << " bytes, " << (*expected)[i].second.size()
            << " sent";
      }
    }
    const auto after = server_->stats();
    EXPECT_EQ(after.forwarded_datagrams - before.forwarded_datagrams, forwarded);
    EXPECT_EQ(after.dropped_by[size_t(DropReason::NoRecipient)] - before.dropped_by[size_t(DropReason::NoRecipient)],
              for_nobody);
  }
  // Nothing more came: the next frame each reads is the Pong to a Ping sent now.
  for (RawClient* client : {&a, &b}) {
    client->write(net::relay::encode_frame(FrameType::Ping, std::vector<uint8_t>(8, 7)));
    EXPECT_EQ(client->read().type, FrameType::Pong);
  }
  EXPECT_TRUE(eventually([&] { return server_->stats().queued_bytes == 0; }));
}

// A recipient that does not read for a while: some of what is forwarded to it goes to
// the kernel at once, the rest waits for a write that must wait itself. The
// two never interleave: every datagram that arrives is whole, from its
// sender, and after the ones sent before it (some may be dropped at the
// queue's bound, none repeated).
TEST_F(RelayServerTest, DatagramsKeepTheirOrderWhetherWrittenAtOnceOrLater) {
  start_relay();
  const SecretKey a_key = nt::random_secret(), b_key = nt::random_secret();
  RawClient a(port()), b(port());
  ASSERT_TRUE(a.login(a_key, url()));
  ASSERT_TRUE(b.login(b_key, url()));
  const auto a_id = EndpointId::of_secret(a_key).bytes(), b_id = EndpointId::of_secret(b_key).bytes();

  // 11 MB: more than the kernel's buffers on the way take (a few megabytes
  // on loopback) and the queue's bound (64 KiB here).
  constexpr uint32_t kWrites = 600, kPerWrite = 16;
  constexpr size_t kSize = 1200;
  auto datagram = [](uint32_t n) {
    auto bytes = nt::pattern(kSize, n + 1);
    std::memcpy(bytes.data(), &n, sizeof n);
    return bytes;
  };
  for (uint32_t w = 0; w < kWrites; ++w) {
    std::vector<uint8_t> wire;
    for (uint32_t i = 0; i < kPerWrite; ++i)
      net::relay::append_datagram_frames(wire, FrameType::Send, b_id, datagram(w * kPerWrite + i), kSize);
    a.write(wire);
    if (w % 4 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(eventually([&] {
    const auto stats = server_->stats();
    return stats.forwarded_datagrams + stats.dropped_datagrams == kWrites * kPerWrite;
  }));
  const auto forwarded = server_->stats().forwarded_datagrams;
  EXPECT_GT(server_->stats().dropped_datagrams, 0u) << "the recipient's queue was to fill";
  int64_t last = -1;
  for (uint64_t i = 0; i < forwarded; ++i) {
    auto frame = b.read();
    ASSERT_EQ(frame.type, FrameType::Receive);
    auto got = net::relay::parse_datagram(frame.payload).value();
    ASSERT_EQ(got.peer, a_id);
    ASSERT_EQ(got.datagram.size(), kSize);
    uint32_t n;
    std::memcpy(&n, got.datagram.data(), sizeof n);
    ASSERT_GT(int64_t{n}, last) << "datagram " << i;
    const auto expected = datagram(n);
    ASSERT_TRUE(std::equal(got.datagram.begin(), got.datagram.end(), expected.begin())) << "datagram " << n;
    last = n;
  }
  EXPECT_TRUE(eventually([&] { return server_->stats().queued_bytes == 0; }));

}

// A relay client hands a run of datagrams over as one entry; they arrive
// one by one, in order.
TEST_F(RelayServerTest, RelayClientSendsARunOfDatagrams) {
  start_relay();
  Device a, b;
  ASSERT_TRUE(start_at_home(a, b));
  const auto data = nt::pattern(1200 * 40 + 300, 7);
  a.client->send_run(b.id, data, 1200);
  ASSERT_TRUE(eventually([&] { return b.count() == 41; }));
  std::lock_guard lock(b.mutex);
  for (size_t i = 0; i < b.received.size(); ++i) {
    EXPECT_EQ(b.received[i].first, a.id);
    const size_t at = i * 1200;
    EXPECT_TRUE(std::equal(b.received[i].second.begin(), b.received[i].second.end(), data.begin() + at,
                           data.begin() + std::min(at + 1200, data.size())))
        << "datagram " << i;
  }
}

// The sends of a batch (an endpoint's flush) on the client's strand leave
// together when it ends, in the order made, and so do those another thread
// makes meanwhile (which wake the writer themselves).
TEST_F(RelayServerTest, RelayClientSendsABatchWhenItEnds) {
  start_relay();
  Device a, b;
  ASSERT_TRUE(start_at_home(a, b));
  const auto run = nt::pattern(1200 * 40 + 300, 7);
  std::vector<std::vector<uint8_t>> expected;
  for (int round = 0; round < 3; ++round) {
    const auto from_elsewhere = nt::pattern(500, 100 + round), last = nt::pattern(700, 200 + round);
    for (size_t at = 0; at < run.size(); at += 1200)
      expected.emplace_back(run.begin() + at, run.begin() + std::min(at + 1200, run.size()));
    if (round == 1) expected.push_back(from_elsewhere);
    expected.push_back(last);
    auto done = std::make_shared<std::promise<void>>();
    asio::post(*a.strand, [&, round, done] {
      a.client->start_batch();
      a.client->send_run(b.id, run, 1200);
      if (round == 1) std::thread([&] { a.client->send(b.id, from_elsewhere); }).join();
      a.client->send(b.id, last);
      a.client->finish_batch();
      done->set_value();
    });
    done->get_future().wait();
    // Well before the writer's next reason to wake (a Ping, every 10 s).
    ASSERT_TRUE(eventually([&] { return b.count() == expected.size(); }, 3s)) << "round " << round;
  }
  std::lock_guard lock(b.mutex);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(b.received[i].first, a.id);
    EXPECT_EQ(b.received[i].second, expected[i]) << "datagram " << i;
  }
}

// The relay link runs its home client on the endpoint's own strand: a flush
// the endpoint makes from anywhere on that strand (its timer, a stream
// write; here a handler of the test) leaves in the flush's one write, at its
// end. A client on a strand of its own would see such a flush as coming from
// elsewhere and hand its datagrams to its writer through that strand, which
// cannot run until the endpoint's handler returns: this handler waits for
// them while still holding the strand, and they must have arrived.
TEST_F(RelayServerTest, RelayLinkFlushesFromTheEndpointsStrandLeaveAtOnce) {
  start_relay();
  Device b;
  b.start(loop_.executor(), {url()});
  auto strand = asio::make_strand(loop_.executor());
  const SecretKey a_key = nt::random_secret();
  auto link = net::RelayLink::start(strand, a_key, {url()}, {}, {});
  ASSERT_TRUE(eventually([&] { return link->home() && b.client->home(); }));
  const auto data = nt::pattern(1200 * 8, 3);
  auto arrived = std::make_shared<std::promise<bool>>();
  asio::post(strand, [&, arrived] {
    const auto to = link->address_of(b.id).value();
    link->start_batch();
    link->send(to, data.data(), data.size(), 1200);
    link->finish_batch();
    arrived->set_value(eventually([&] { return b.count() == 8; }, 3s));
  });
  EXPECT_TRUE(arrived->get_future().get());
  std::lock_guard lock(b.mutex);
  for (size_t i = 0; i < b.received.size(); ++i) {
    EXPECT_EQ(b.received[i].first, EndpointId::of_secret(a_key));
    EXPECT_TRUE(std::equal(b.received[i].second.begin(), b.received[i].second.end(), data.begin() + i * 1200))
        << "datagram " << i;
  }
  auto stopped = std::make_shared<std::promise<void>>();
  link->close([stopped] { stopped->set_value(); });
  stopped->get_future().wait_for(10s);
}

// Right after AuthOk each client hears the address and port its connection
// comes from, as the relay sees it.
TEST_F(RelayServerTest, TellsEachClientWhereItsConnectionComesFrom) {
  start_relay();
  RawClient raw(port());
  ASSERT_TRUE(raw.login(nt::random_secret(), url()));
  const auto local = raw.socket.local_endpoint();
  EXPECT_EQ(raw.observed, net::IpAddr(local.address(), local.port()));

  Device device;
  device.start(loop_.executor(), {url()});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(device.mutex);
    return device.observed.has_value();
  }));
  const std::string seen = net::ip_addr_text(*device.observed);
  EXPECT_EQ(device.observed->address(), asio::ip::address_v4::loopback());
  const std::string line = "connected id=" + device.id.to_string().substr(0, 16) + " peer=" + seen;
  const auto lines = log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

// The probe port answers a whole probe with its source address, in a
// datagram no larger than the probe; anything else gets no answer. Clients
// hear where to probe right after Observed.
TEST_F(RelayServerTest, AnswersMappingProbesWithTheirSource) {
  probe_ = true;
  start_relay();
  const auto probe_at = server_->probe_endpoint().value();
  EXPECT_EQ(probe_at.address(), asio::ip::address_v4::loopback());
  RawClient raw(port());
  ASSERT_TRUE(raw.login(nt::random_secret(), url()));
  auto frame = raw.read();
  ASSERT_EQ(frame.type, FrameType::ProbeAt);
  EXPECT_EQ(net::relay::parse_probe_at(frame.payload).value(), probe_at);

  asio::io_context io;
  asio::ip::udp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
  socket.non_blocking(true);
  auto answer_to = [&](std::span<const uint8_t> datagram) -> std::vector<uint8_t> {
    socket.send_to(asio::buffer(datagram.data(), datagram.size()), probe_at);
    std::vector<uint8_t> answer(256);
    for (int i = 0; i < 50; ++i) {
      std::error_code ec;
      const size_t n = socket.receive(asio::buffer(answer), 0, ec);
      if (!ec) return {answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(n)};
      std::this_thread::sleep_for(10ms);
    }
    return {};
  };
  net::MappingNonce nonce;
  port::fill_random(nonce);
  const auto probe = net::mapping_probe(nonce);
  auto answer = answer_to(probe);
  ASSERT_FALSE(answer.empty());
  EXPECT_LE(answer.size(), probe.size());
  auto parsed = net::parse_mapping_answer(answer);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->nonce, nonce);
  EXPECT_EQ(parsed->seen, net::IpAddr(socket.local_endpoint().address(), socket.local_endpoint().port()));

  const std::vector<uint8_t> short_probe(probe.begin(), probe.begin() + 40);
  std::vector<uint8_t> long_probe(probe.begin(), probe.end());
  long_probe.push_back(0);
  EXPECT_TRUE(answer_to(short_probe).empty()) << "an unpadded probe would let answers outgrow it";
  EXPECT_TRUE(answer_to(long_probe).empty());
}

// A relay newer than the client may send frames the client does not know,
// and an Observed frame the client cannot read: the client skips them and
// stays connected. Played by a fake relay over a real socket.
TEST_F(RelayServerTest, ClientSkipsFramesItDoesNotKnow) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const std::string fake_url = "tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  Device device;
  device.start(loop_.executor(), {fake_url});
  auto socket = acceptor.accept();
  net::relay::Challenge challenge{};
  asio::write(socket, asio::buffer(net::relay::challenge_frame(challenge)));
  std::vector<uint8_t> auth(net::relay::kHeaderSize + 32 + 64);
  asio::read(socket, asio::buffer(auth));
  const std::vector<uint8_t> unknown_payload{1, 2, 3}, bad_observed{4, 127, 0, 0};
  const net::relay::PeerKey sender = EndpointId::of_secret(nt::random_secret()).bytes();
  const std::vector<uint8_t> hello{'h', 'i'};
  std::vector<uint8_t> frames = net::relay::encode_frame(FrameType::AuthOk);
  for (const auto& f : {net::relay::encode_frame(static_cast<FrameType>(200), unknown_payload),
                        net::relay::encode_frame(FrameType::Observed, bad_observed),
                        net::relay::datagram_frame(FrameType::Receive, sender, hello)})
    frames.insert(frames.end(), f.begin(), f.end());
  asio::write(socket, asio::buffer(frames));
  ASSERT_TRUE(eventually([&] { return device.count() == 1; }));
  EXPECT_EQ(device.received[0].second, hello);
  EXPECT_TRUE(device.client->home());
  std::lock_guard lock(device.mutex);
  EXPECT_FALSE(device.observed) << "a malformed Observed frame tells nothing";
}

// Claiming a key means signing this connection's challenge with it.
TEST_F(RelayServerTest, ClientThatCannotSignForItsKeyIsRefused) {
  start_relay();
  const SecretKey victim = nt::random_secret(), impostor = nt::random_secret();
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>(const net::relay::Challenge&)> answer;
    std::string refusal;
  } cases[] = {
      {"another key's signature",
       [&](const net::relay::Challenge& c) {
         auto frame = net::relay::auth_frame(impostor, c, url());
         auto claimed = EndpointId::of_secret(victim).bytes();
         std::copy(claimed.begin(), claimed.end(), frame.begin() + net::relay::kHeaderSize);
         return frame;
       },
       "the signature does not match the key"},
      {"an answer to an old challenge",
       [&](const net::relay::Challenge&) { return net::relay::auth_frame(victim, net::relay::Challenge{}, url()); },
       "the signature does not match the key"},
      {"no answer but a datagram",
       [&](const net::relay::Challenge&) {
         return net::relay::datagram_frame(FrameType::Send, EndpointId::of_secret(victim).bytes(), {});
       },
       "expected the answer to the challenge"},
  };
  for (const auto& c : cases) {
    RawClient raw(port());
    auto challenge = raw.challenge();
    raw.write(c.answer(challenge));
    auto verdict = raw.read();
    ASSERT_EQ(verdict.type, FrameType::Refused) << c.what;
    EXPECT_TRUE(std::string(verdict.payload.begin(), verdict.payload.end()).starts_with(c.refusal)) << c.what;
    std::array<uint8_t, 1> more;
    std::error_code ec;
    asio::read(raw.socket, asio::buffer(more), ec);
    EXPECT_EQ(ec, asio::error::eof) << "closed after refusing: " << c.what;
  }
  EXPECT_EQ(server_->stats().refused, std::size(cases));
  EXPECT_EQ(server_->stats().clients, 0u);
  EXPECT_EQ(server_->stats().refused_by[size_t(RefusalReason::BadSignature)] +
                server_->stats().refused_by[size_t(RefusalReason::BadFrame)],
            std::size(cases));
  // The log names refusals but carries no secret or proof, one event a line
  // in fields a log shipper splits: an event word, then key=value pairs.
  const std::string victim_hex = EndpointId::of_secret(victim).to_string();
  size_t refusals = 0;
  for (const auto& line : log()) {
    EXPECT_EQ(line.find(victim_hex), std::string::npos) << line;
    EXPECT_TRUE(event_with_fields(line)) << line;
    refusals += line.starts_with("refused peer=127.0.0.1:");
  }
  EXPECT_EQ(refusals, std::size(cases));
}

TEST_F(RelayServerTest, PlainTcpOnlyOnLoopback) {
  RelayServerConfig config;
  config.listen = {{asio::ip::address_v4::any(), 0}};
  config.plain_tcp = true;
  auto server = RelayServer::start(relay_loop_.executor(), std::move(config));
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "plain TCP is only allowed on loopback addresses, not 0.0.0.0");
}

// A client that stops reading costs the relay at most its queue bound; the
// datagrams beyond it are dropped and everyone else is still served.
TEST_F(RelayServerTest, StalledClientCannotGrowTheRelay) {
  start_relay();
  const SecretKey stalled_key = nt::random_secret();
  RawClient stalled(port());
  ASSERT_TRUE(stalled.login(stalled_key, url()));
  // Keep the kernel's buffers small so the relay's own queue is what fills.
  stalled.socket.set_option(asio::socket_base::receive_buffer_size(4096));

  Device sender, other;
  sender.start(loop_.executor(), {url()});
  other.start(loop_.executor(), {url()});
  ASSERT_TRUE(eventually([&] { return sender.client->home() && other.client->home(); }));
  const std::vector<uint8_t> datagram(1200, 0xab);
  const EndpointId stalled_id = EndpointId::of_secret(stalled_key);
  for (int i = 0; i < 20000; ++i) {  // 24 MB
    sender.client->send(stalled_id, datagram);
    if (i % 200 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(eventually([&] { return server_->stats().dropped_datagrams > 1000; }));
  // Forwarded: the queue bound plus what the kernel buffers took, far below 24 MB.
  EXPECT_LT(server_->stats().forwarded_bytes, 8u << 20);

  // The sender's own queue may still be full of the flood and drop a
  // datagram or two; others get through as the relay drains it.
  EXPECT_TRUE(eventually([&] {
    if (other.count() > 0) return true;
    sender.client->send(other.id, datagram);
    return false;
  }));
}

// Records are taken only from their own device and served over DNS.
TEST_F(RelayServerTest, ServesPublishedRecordsOverDns) {
  start_relay();
  Device a, b;
  ASSERT_TRUE(start_at_home(a, b));
  auto record = net::AddressRecord::sign(a.key, url(), {*net::parse_ip_addr("127.0.0.1:4433")},
                                         net::record_time_now());
  a.client->publish(record->to_text());
  // b publishes a record made with a's key: the relay does not store it for
  // b, whose key did not sign it.
  auto foreign = net::AddressRecord::sign(a.key, "tcp://127.0.0.1:1", {}, net::record_time_now() + 1);
  b.client->publish(foreign->to_text());

  auto lookup = net::AddressLookup::make("127.0.0.1:" + std::to_string(server_->dns_endpoint()->port()), "relay.test");
  ASSERT_TRUE(eventually([&] { return lookup->lookup_blocking(a.id).ok(); }));
  auto found = lookup->lookup_blocking(a.id);
  EXPECT_TRUE(found->same_as(record->to_peer_address()));
  EXPECT_FALSE(lookup->lookup_blocking(b.id));
}

// Closing a client tells when all of its tasks have ended, to every caller,
// and at once to one who asks after that: an endpoint's close waits for it,
// so nothing of the client runs on once its owner is gone.
TEST_F(RelayServerTest, ClosingTellsWhenTheClientHasStopped) {
  start_relay();
  Device a;
  a.start(loop_.executor(), {url()});
  ASSERT_TRUE(eventually([&] { return a.client->home().has_value(); }));
  auto stopped = [&] {
    auto told = std::make_shared<std::promise<void>>();
    a.client->close([told] { told->set_value(); });
    return told->get_future().wait_for(3s) == std::future_status::ready;
  };
  EXPECT_TRUE(stopped()) << "the first close";
  EXPECT_TRUE(stopped()) << "a close after the client has stopped";
  EXPECT_TRUE(eventually([&] { return server_->stats().clients == 0; }));
}

// A client that cannot reach its relay waits longer and longer between
// tries; a close in such a wait ends it at once instead of holding the
// owner's close (a node's shutdown) until the next try.
TEST_F(RelayServerTest, ClosingEndsTheWaitBetweenTries) {
  auto tries = std::make_shared<std::atomic<int>>(0);
  net::RelayClient::Options options;
  options.dialer = [tries](const std::string&) -> asio::awaitable<net::Result<std::unique_ptr<net::relay::RelayChannel>>> {
    ++*tries;
    co_return net::Error("refused");
  };
  auto client = net::RelayClient::start(loop_.executor(), nt::random_secret(), {"tcp://127.0.0.1:1"}, {}, options);
  // After the fourth failure the client waits 1.6 s before the fifth try.
  ASSERT_TRUE(eventually([&] { return *tries >= 4; }, 10s));
  auto told = std::make_shared<std::promise<void>>();
  client->close([told] { told->set_value(); });
  EXPECT_EQ(told->get_future().wait_for(500ms), std::future_status::ready);
  EXPECT_EQ(*tries, 4);
}

// The client comes back by itself when its relay does.
TEST_F(RelayServerTest, ClientReconnectsAfterRelayRestart) {
  start_relay();
  const uint16_t fixed = port();
  // Shared with the client's handler, which may still run after close().
  struct Changes {
    std::atomic<int> ups = 0, downs = 0;
  };
  auto changes = std::make_shared<Changes>();
  auto client = net::RelayClient::start(loop_.executor(), nt::random_secret(), {url()},
                                        {nullptr, [changes](const std::optional<std::string>& home) {
                                           (home ? changes->ups : changes->downs)++;
                                         },
                                         nullptr, nullptr});
  ASSERT_TRUE(eventually([&] { return client->home().has_value(); }));
  server_->stop();
  ASSERT_TRUE(eventually([&] { return !client->home(); }));
  server_.reset();
  start_relay(fixed);
  EXPECT_TRUE(eventually([&] { return client->home().has_value(); }, 15s));
  EXPECT_EQ(changes->ups, 2);
  EXPECT_EQ(changes->downs, 1);
  client->close();
}

// A device's visit to a relay leaves its home login there alone: datagrams
// for it go to its home login while there is one, to the visit otherwise;
// the visit's own datagrams go out, and what it publishes is not kept.
TEST_F(RelayServerTest, VisitorsTakeOverNoOnesPresence) {
  start_relay();
  Device home, sender;
  home.start(loop_.executor(), {url()});
  sender.start(loop_.executor(), {url()});
  ASSERT_TRUE(eventually([&] { return home.client->home() && sender.client->home(); }));
  struct Visited {
    std::atomic<int> datagrams = 0;
  };
  auto visited = std::make_shared<Visited>();
  net::RelayClientHandlers handlers;
  handlers.on_datagram = [visited](const net::relay::PeerKey&, std::span<const uint8_t>) { ++visited->datagrams; };
  auto visit = net::RelayClient::visit(loop_.executor(), home.key, url(), handlers, {});
  ASSERT_TRUE(eventually([&] { return visit->home().has_value(); }));
  auto record = net::AddressRecord::sign(home.key, url(), {}, net::record_time_now());
  visit->publish(record->to_text());

  const std::vector<uint8_t> datagram{1, 2, 3};
  sender.client->send(home.id, datagram);
  ASSERT_TRUE(eventually([&] { return home.count() == 1; }));
  visit->send(sender.id, datagram);
  ASSERT_TRUE(eventually([&] { return sender.count() == 1; }));
  home.client->close();
  ASSERT_TRUE(eventually([&] { return server_->stats().clients == 2; }));
  sender.client->send(home.id, datagram);
  EXPECT_TRUE(eventually([&] { return visited->datagrams == 1; }));
  EXPECT_EQ(home.count(), 1u);
  const auto lines = log();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("record_ignored") == 0 && line.find("visitor") != std::string::npos;
  }));
  EXPECT_EQ(server_->stats().records, 0u);
  visit->close();
}

// The home relay is the first in the list that accepts us.
TEST_F(RelayServerTest, HomeIsTheFirstRelayThatAccepts) {
  start_relay();
  Device a;
  a.start(loop_.executor(), {"tcp://127.0.0.1:1", "tls://192.0.2.1:443", url()});
  ASSERT_TRUE(eventually([&] { return a.client->home().has_value(); }));
  EXPECT_EQ(*a.client->home(), url());
}

}  // namespace
}  // namespace tavorin::relay
