// The relay's framing and its challenge-response proof.
#include <gtest/gtest.h>

#include "net/relay/relay_protocol.h"
#include "port/random_bytes.h"
#include "testkit/net_loop.h"

namespace tavorin::net::relay {
namespace {

std::array<uint8_t, kHeaderSize> header(uint8_t type, uint32_t length) {
  return {type, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

TEST(RelayProtocol, HeadersAreCheckedBeforeAnyPayload) {
  struct Case {
    uint8_t type;
    uint32_t length;
    bool ok;
  } cases[] = {
      {1, 33, true},
      {5, static_cast<uint32_t>(kMaxPayload), true},
      {5, static_cast<uint32_t>(kMaxPayload + 1), false},
      {6, 0xffffffff, false},
      {0, 0, false},
      {10, 0, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_header(header(c.type, c.length));
    EXPECT_EQ(parsed.ok(), c.ok) << int(c.type) << " " << c.length;
    if (parsed) {
      EXPECT_EQ(parsed->length, c.length);
    }
  }
}

TEST(RelayProtocol, FramesCarryTheirPartsInOrder) {
  const EndpointId peer = EndpointId::of_secret(testkit::random_secret());
  const std::vector<uint8_t> datagram{1, 2, 3};
  auto frame = datagram_frame(FrameType::Send, peer.bytes(), datagram);
  ASSERT_EQ(frame.size(), kHeaderSize + 32 + 3);
  auto h = parse_header(std::span<const uint8_t, kHeaderSize>(frame.data(), kHeaderSize));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, FrameType::Send);
  auto payload = parse_datagram(std::span(frame).subspan(kHeaderSize));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->peer, peer.bytes());
  EXPECT_EQ(std::vector<uint8_t>(payload->datagram.begin(), payload->datagram.end()), datagram);
  EXPECT_FALSE(parse_datagram(std::span(frame).subspan(kHeaderSize, 31)));
}

// Only the holder of the key can answer a challenge, and only that challenge.
TEST(RelayProtocol, ProofBindsKeyAndChallenge) {
  const SecretKey mine = testkit::random_secret(), other = testkit::random_secret();
  Challenge challenge, fresh;
  port::fill_random(challenge);
  port::fill_random(fresh);

  auto answer = [](const SecretKey& key, const Challenge& c) {
    auto frame = auth_frame(key, c);
    return parse_auth(std::span(frame).subspan(kHeaderSize)).value();
  };
  auto good = answer(mine, challenge);
  EXPECT_EQ(good.id, EndpointId::of_secret(mine));
  EXPECT_TRUE(verify_auth(good, challenge));
  EXPECT_FALSE(verify_auth(good, fresh)) << "a replayed answer must not pass";

  auto claimed = answer(other, challenge);
  claimed.id = EndpointId::of_secret(mine);  // someone else's key, our signature
  EXPECT_FALSE(verify_auth(claimed, challenge));
}

TEST(RelayProtocol, ChallengeNamesItsVersion) {
  Challenge c{};
  auto frame = challenge_frame(c);
  EXPECT_TRUE(parse_challenge(std::span(frame).subspan(kHeaderSize)));
  frame[kHeaderSize] = kVersion + 1;
  EXPECT_FALSE(parse_challenge(std::span(frame).subspan(kHeaderSize)));
  EXPECT_FALSE(parse_challenge(std::span(frame).subspan(kHeaderSize, 10)));
}

}  // namespace
}  // namespace tavorin::net::relay
