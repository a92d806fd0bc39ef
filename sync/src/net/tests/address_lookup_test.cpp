// Looking devices up by id: the DNS TXT responder on loopback answered through
// c-ares, with the records it serves checked against the id asked for.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <future>
#include <map>
#include <mutex>

#include "net/lookup/address_lookup.h"
#include "net/lookup/address_record.h"
#include "net/lookup/dns_txt.h"
#include "net/lookup/response_rate_limit.h"
#include "testkit/net_loop.h"

namespace tavorin::net {
namespace {

constexpr const char* kOrigin = "relay.test";

class AddressLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_.emplace(strand_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    served_done_ = asio::co_spawn(strand_,
                   serve_dns(*socket_, kOrigin,
                             [this](const EndpointId& id) -> std::optional<std::string> {
                               std::lock_guard lock(mutex_);
                               auto it = served_.find(id);
                               if (it == served_.end()) return std::nullopt;
                               return it->second;
                             }),
                   asio::use_future);
    lookup_ = AddressLookup::make("127.0.0.1:" + std::to_string(socket_->local_endpoint().port()), kOrigin);
  }
  // The socket is closed on the responder's strand (the loop has two
  // threads), and destroyed only after that close has returned and the
  // responder has seen it.
  void TearDown() override {
    auto closed = std::make_shared<std::promise<void>>();
    asio::post(strand_, [this, closed] {
      socket_->close();
      closed->set_value();
    });
    closed->get_future().wait();
    served_done_.wait();
    socket_.reset();
  }
  void serve(const EndpointId& id, std::string text) {
    std::lock_guard lock(mutex_);
    served_[id] = std::move(text);
  }

  testkit::Loop loop_;
  asio::strand<asio::any_io_executor> strand_ = asio::make_strand(loop_.executor());
  std::optional<asio::ip::udp::socket> socket_;
  std::future<void> served_done_;
  std::shared_ptr<AddressLookup> lookup_;
  std::mutex mutex_;
  std::map<EndpointId, std::string> served_;
};

TEST_F(AddressLookupTest, FindsAVerifiedRecordAndCachesIt) {
  const SecretKey key = testkit::random_secret();
  const EndpointId id = EndpointId::of_secret(key);
  // Enough addresses that the TXT value spans several 255-byte strings.
  std::vector<IpAddr> direct;
  for (int i = 0; i < 20; ++i) direct.push_back(*parse_ip_addr("[2001:db8::" + std::to_string(i + 1) + "]:4433"));
  auto record = AddressRecord::sign(key, "tcp://127.0.0.1:9000", direct, record_time_now()).value();
  ASSERT_GT(record.to_text().size(), 600u);
  serve(id, record.to_text());

  auto found = loop_.run(lookup_->lookup(id));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->same_as(record.to_peer_address()));

  // Served no longer, still known for a while.
  serve(id, "gone");
  EXPECT_TRUE(lookup_->lookup_blocking(id));
}

// A record that another key signed, served under this id's name, is ignored:
// the look-up ends as if nothing were there.
TEST_F(AddressLookupTest, ForgedRecordIsIgnored) {
  const EndpointId victim = EndpointId::of_secret(testkit::random_secret());
  auto forged = AddressRecord::sign(testkit::random_secret(), "tcp://127.0.0.1:6666", {}, record_time_now()).value();
  serve(victim, forged.to_text());
  auto found = lookup_->lookup_blocking(victim);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "no address record for that device");
}

// A record counts only while it is fresh: a well-signed copy served long
// after it was made (or dated far ahead) is ignored as if absent.
TEST_F(AddressLookupTest, StaleOrFutureRecordsAreIgnored) {
  using namespace std::chrono;
  const uint64_t now = record_time_now();
  auto us = [](auto d) { return static_cast<uint64_t>(duration_cast<microseconds>(d).count()); };
  struct Case {
    const char* what;
    uint64_t time;
    bool found;
  } cases[] = {
      {"fresh", now - us(minutes(10)), true},
      {"older than its validity", now - us(kRecordValidity + minutes(1)), false},
      {"dated an hour ahead", now + us(hours(1)), false},
  };
  for (const auto& c : cases) {
    const SecretKey key = testkit::random_secret();
    const EndpointId id = EndpointId::of_secret(key);
    serve(id, AddressRecord::sign(key, "tcp://127.0.0.1:9000", {}, c.time)->to_text());
    EXPECT_EQ(lookup_->lookup_blocking(id).ok(), c.found) << c.what;
  }
}

TEST_F(AddressLookupTest, UnknownIdIsNotFound) {
  auto found = lookup_->lookup_blocking(EndpointId::of_secret(testkit::random_secret()));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "no address record for that device");
}

// A query for `name`, with an EDNS record announcing `edns` bytes if given.
std::vector<uint8_t> dns_query(std::string name, uint16_t qtype, std::optional<uint16_t> edns = std::nullopt) {
  std::vector<uint8_t> q{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, static_cast<uint8_t>(edns ? 1 : 0)};
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = std::min(name.find('.', at), name.size());
    q.push_back(static_cast<uint8_t>(end - at));
    q.insert(q.end(), name.begin() + static_cast<long>(at), name.begin() + static_cast<long>(end));
    at = end + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1});
  if (edns) q.insert(q.end(), {0, 0, 41, static_cast<uint8_t>(*edns >> 8), static_cast<uint8_t>(*edns), 0, 0, 0, 0, 0, 0});
  return q;
}

// The responder's verdicts, byte by byte.
TEST(DnsTxt, AnswersOnlyWhatItIsAuthoritativeFor) {
  const EndpointId id = EndpointId::of_secret(testkit::random_secret());
  RecordFinder find = [&](const EndpointId& asked) -> std::optional<std::string> {
    if (asked == id) return std::string(100, 'x');
    return std::nullopt;
  };
  auto query = [](std::string name, uint16_t qtype) { return dns_query(std::move(name), qtype); };
  struct Case {
    std::string name;
    uint16_t qtype;
    int rcode;
    int answers;
  } cases[] = {
      {dns_label(id) + ".relay.test", kTypeTxt, 0, 1},
      {dns_label(id) + ".RELAY.test", kTypeTxt, 0, 1},
      {dns_label(id) + ".relay.test", 1 /* A */, 0, 0},
      {dns_label(EndpointId::of_secret(testkit::random_secret())) + ".relay.test", kTypeTxt, 3, 0},
      {"www.relay.test", kTypeTxt, 3, 0},
      {"relay.test", kTypeTxt, 5, 0},
      {dns_label(id) + ".elsewhere.test", kTypeTxt, 5, 0},
      {dns_label(id) + ".xrelay.test", kTypeTxt, 5, 0},
  };
  for (const auto& c : cases) {
    auto answer = dns_answer(query(c.name, c.qtype), "relay.test", find);
    ASSERT_GE(answer.size(), 12u) << c.name;
    EXPECT_EQ(answer[0], 0x12);
    EXPECT_EQ(answer[2] & 0x80, 0x80) << "a response";
    EXPECT_EQ(answer[3] & 0x0f, c.rcode) << c.name;
    EXPECT_EQ(answer[7], c.answers) << c.name;
  }
  // Malformed: a readable header gets FORMERR, a stub nothing.
  auto truncated = query("a.relay.test", kTypeTxt);
  truncated.resize(15);
  auto answer = dns_answer(truncated, "relay.test", find);
  ASSERT_GE(answer.size(), 12u);
  EXPECT_EQ(answer[3] & 0x0f, 1);
  EXPECT_TRUE(dns_answer(std::vector<uint8_t>(5, 0), "relay.test", find).empty());
}

// Over UDP an answer fits its room or goes out truncated: without EDNS at
// most 512 bytes and three times the query, with EDNS what the query allows
// up to 1232 bytes. Over TCP it is whole.
TEST(DnsTxt, UdpAnswersFitTheirRoomOrAreTruncated) {
  const EndpointId id = EndpointId::of_secret(testkit::random_secret());
  size_t record_size = 0;
  RecordFinder find = [&](const EndpointId&) -> std::optional<std::string> { return std::string(record_size, 'x'); };
  struct Case {
    const char* what;
    size_t record;
    std::optional<uint16_t> edns;
    DnsTransport transport;
    bool whole;
  } cases[] = {
      {"short, plain", 100, std::nullopt, DnsTransport::Udp, true},
      {"300 bytes, plain", 300, std::nullopt, DnsTransport::Udp, false},
      {"2000 bytes, plain", 2000, std::nullopt, DnsTransport::Udp, false},
      {"300 bytes, EDNS 4096", 300, 4096, DnsTransport::Udp, true},
      {"600 bytes, EDNS 512", 600, 512, DnsTransport::Udp, false},
      {"2000 bytes, EDNS 4096", 2000, 4096, DnsTransport::Udp, false},
      {"2000 bytes over TCP", 2000, std::nullopt, DnsTransport::Tcp, true},
  };
  for (const auto& c : cases) {
    record_size = c.record;
    auto q = dns_query(dns_label(id) + ".relay.test", kTypeTxt, c.edns);
    auto answer = dns_answer(q, "relay.test", find, c.transport);
    ASSERT_GE(answer.size(), 12u) << c.what;
    EXPECT_EQ(answer[7], c.whole ? 1 : 0) << c.what;
    EXPECT_EQ((answer[2] & 0x02) != 0, !c.whole) << c.what << ": TC";
    EXPECT_EQ(answer[11], c.edns ? 1 : 0) << c.what << ": OPT in the answer";
    if (c.transport == DnsTransport::Udp) {
      EXPECT_LE(answer.size(), c.edns ? kMaxEdnsAnswer : 3 * q.size()) << c.what;
    }
  }
}

// Per source network: a burst, then most answers dropped and every other
// one a truncated reply; another network is not affected; time refills.
TEST(ResponseRateLimitTest, BurstThenSlipsAndDrops) {
  ResponseRateLimit limit({.per_second = 10, .burst = 5, .networks = 100});
  auto t = ResponseRateLimit::Clock::now();
  auto a = asio::ip::make_address("192.0.2.1"), a_too = asio::ip::make_address("192.0.2.200");
  int answers = 0, slips = 0, drops = 0;
  for (int i = 0; i < 25; ++i) {
    switch (limit.check(i % 2 ? a : a_too, t)) {
      case ResponseRateLimit::Verdict::Answer: ++answers; break;
      case ResponseRateLimit::Verdict::Slip: ++slips; break;
      case ResponseRateLimit::Verdict::Drop: ++drops; break;
    }
  }
  EXPECT_EQ(answers, 5);
  EXPECT_EQ(slips, 10);
  EXPECT_EQ(drops, 10);
  EXPECT_EQ(limit.check(asio::ip::make_address("198.51.100.1"), t), ResponseRateLimit::Verdict::Answer);
  EXPECT_EQ(limit.check(a, t + std::chrono::milliseconds(150)), ResponseRateLimit::Verdict::Answer);
}

}  // namespace
}  // namespace tavorin::net
