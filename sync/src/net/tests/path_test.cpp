// The path layer's choices without sockets: the first answer of a dial, and
// a relayed path that moves to a direct address only when a probe to that
// address is echoed.
#include "net/path.h"

#include <gtest/gtest.h>

namespace tavorin::net {
namespace {

port::SockAddr at(const char* ip, uint16_t port) { return port::SockAddr::from({asio::ip::make_address(ip), port}); }

TEST(RemotePathTest, RelayedPathMovesOnlyToAnAddressWhoseProbeIsEchoed) {
  const auto relay = at("fd74:6176:7265:6c61::1", 1);
  const auto direct = at("192.0.2.10", 4433);
  const auto stranger = at("203.0.113.66", 9999);
  // The side that was reached through the relay: any address may be tried.
  auto path = RemotePath::observed(relay, true);
  ASSERT_EQ(path.kind(), PathKind::Relay);

  path.heard_from(stranger);
  path.heard_from(direct);
  auto now = RemotePath::Clock::now();
  auto first = path.due_probe(now);
  auto second = path.due_probe(now);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->to == stranger);
  EXPECT_TRUE(second->to == direct);
  EXPECT_FALSE(path.due_probe(now)) << "retries wait";
  EXPECT_TRUE(path.due_probe(now + RemotePath::kProbeRetry)) << "and come";
  EXPECT_EQ(path.kind(), PathKind::Relay) << "hearing from an address moves nothing";

  ProbeNonce guessed{};
  EXPECT_FALSE(path.probe_answered(guessed));
  EXPECT_EQ(path.kind(), PathKind::Relay);
  EXPECT_TRUE(path.probe_answered(second->nonce));
  EXPECT_EQ(path.kind(), PathKind::Direct);
  ASSERT_EQ(path.destinations().size(), 1u);
  EXPECT_TRUE(path.destinations().front() == direct);
  // A direct path stays.
  path.heard_from(stranger);
  EXPECT_FALSE(path.due_probe(now + std::chrono::seconds(1)));
}

TEST(RemotePathTest, DialTakesTheFirstCandidateThatAnswersAndIgnoresOthers) {
  const auto a = at("192.0.2.1", 1), b = at("192.0.2.2", 2), relay = at("fd74:6176:7265:6c61::2", 1);
  RemotePath path({a, b}, relay);
  EXPECT_EQ(path.kind(), PathKind::None);
  EXPECT_EQ(path.destinations().size(), 3u);
  path.heard_from(at("203.0.113.5", 7));  // not in the record
  EXPECT_EQ(path.kind(), PathKind::None);
  path.heard_from(relay);
  EXPECT_EQ(path.kind(), PathKind::Relay);
  path.heard_from(b);  // now only probed
  EXPECT_EQ(path.kind(), PathKind::Relay);
  auto probe = path.due_probe();
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->to == b);
  EXPECT_TRUE(path.probe_answered(probe->nonce));
  EXPECT_EQ(path.kind(), PathKind::Direct);
}

}  // namespace
}  // namespace tavorin::net
