// The relay's framing and its challenge-response proof.
#include <gtest/gtest.h>

#include "net/relay/relay_protocol.h"
#include "net/relay/relay_url.h"
#include "port/random_bytes.h"
#include "testkit/net_loop.h"

namespace tavorin::net::relay {
namespace {

// Checks the relay's frames byte by byte, then the proof a client gives of its key. A frame is a
// header, one byte of type and four of big-endian length, followed by its payload. The tests build
// whole frames, check the header with parse_header and hand the rest to the parser for that type.
// For a login, auth_frame signs the relay's challenge, parse_auth only reads the answer, and
// verify_auth decides whether it holds.
std::array<uint8_t, kHeaderSize> header(uint8_t type, uint32_t length) {
  return {type, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

TEST(RelayProtocol, HeadersAreCheckedBeforeAnyPayload) {
  // kMaxPayload itself is allowed and one more is not. Types 0 and 12 lie just outside the known
  // ones and are refused even with an empty payload.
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
      {10, 19, true},
      {11, 19, true},
      {12, 0, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_header(header(c.type, c.length));
    // The type is a uint8_t, which a stream would print as a character, hence the int.
    EXPECT_EQ(parsed.ok(), c.ok) << int(c.type) << " " << c.length;
    if (parsed) {
      EXPECT_EQ(parsed->length, c.length);
    }
  }
}

// A client reads frames of types it does not know (a newer relay's) to skip
// them; their length is still bounded.
TEST(RelayProtocol, UnknownTypesPassOnlyWhenAllowed) {
  auto unknown = parse_header(header(200, 7), true);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(known_frame_type(unknown->type));
  EXPECT_EQ(unknown->length, 7u);
  // Allowing unknown types does not lift the length bound: a reader still has to take in the
  // payload to skip it.
  EXPECT_FALSE(parse_header(header(200, static_cast<uint32_t>(kMaxPayload + 1)), true));
  EXPECT_FALSE(parse_header(header(200, 7)));
}

TEST(RelayProtocol, ObservedAddressesRoundTrip) {
  const IpAddr cases[] = {*parse_ip_addr("203.0.113.5:61234"), *parse_ip_addr("[2001:db8::7]:443"),
                          *parse_ip_addr("127.0.0.1:0")};
  for (const auto& seen : cases) {
    auto frame = observed_frame(seen);
    // A span of fixed size does not check the bytes behind the pointer, so the frame must hold a
    // whole header.
    auto h = parse_header(std::span<const uint8_t, kHeaderSize>(frame.data(), kHeaderSize));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, FrameType::Observed);
    // The family byte, the address and two bytes of port: 1 + 4 + 2 = 7 for IPv4 and 1 + 16 + 2 =
    // 19 for IPv6.
    EXPECT_EQ(h->length, seen.address().is_v4() ? 7u : 19u);
    auto back = parse_observed(std::span(frame).subspan(kHeaderSize));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, seen);
  }
  // A dual-stack socket's view of an IPv4 client is told as IPv4.
  const IpAddr mapped(asio::ip::make_address("::ffff:198.51.100.1"), 9);
  auto frame = observed_frame(mapped);
  EXPECT_EQ(parse_observed(std::span(frame).subspan(kHeaderSize)).value(), *parse_ip_addr("198.51.100.1:9"));
}

TEST(RelayProtocol, MalformedObservedAddressesAreRefused) {
  struct Case {
    std::vector<uint8_t> payload;
    std::string error;
  } cases[] = {
      {{}, "an observed address without its family"},
      {{5, 1, 2, 3, 4, 0, 1}, "an observed address of unknown family 5"},
      {{4, 1, 2, 3, 4, 0}, "an observed IPv4 address of 6 bytes, not 7"},
      {{4, 1, 2, 3, 4, 0, 1, 0}, "an observed IPv4 address of 8 bytes, not 7"},
      {{6, 1, 2, 3, 4, 0, 1}, "an observed IPv6 address of 7 bytes, not 19"},
  };
  for (const auto& c : cases) {
    auto r = parse_observed(c.payload);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(RelayProtocol, FramesCarryTheirPartsInOrder) {
  const EndpointId peer = EndpointId::of_secret(testkit::random_secret());
  const std::vector<uint8_t> datagram{1, 2, 3};
  auto frame = datagram_frame(FrameType::Send, peer.bytes(), datagram);
  // The header's 5 bytes, the peer's 32 and the datagram's 3 make 40.
  ASSERT_EQ(frame.size(), kHeaderSize + 32 + 3);
  auto h = parse_header(std::span<const uint8_t, kHeaderSize>(frame.data(), kHeaderSize));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, FrameType::Send);
  auto payload = parse_datagram(std::span(frame).subspan(kHeaderSize));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->peer, peer.bytes());
  EXPECT_EQ(std::vector<uint8_t>(payload->datagram.begin(), payload->datagram.end()), datagram);
  // One byte short of a peer key, so there is no datagram to find and the payload is refused.
  EXPECT_FALSE(parse_datagram(std::span(frame).subspan(kHeaderSize, 31)));
}

// The relay's rewrite of a Send frame into a Receive frame: only the type and
// the peer change; a frame that cannot be one is left as it was.
TEST(RelayProtocol, DatagramFramesAreReaddressedInPlace) {
  const PeerKey to = EndpointId::of_secret(testkit::random_secret()).bytes();
  const PeerKey from = EndpointId::of_secret(testkit::random_secret()).bytes();
  const std::vector<uint8_t> datagram{9, 8, 7, 6};
  auto frame = datagram_frame(FrameType::Send, to, datagram);
  // Returns the peer the frame was addressed to, which the relay needs for delivery and which is
  // overwritten in the same step by the sender's key.
  auto named = readdress_datagram(frame, FrameType::Receive, from);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, to);
  EXPECT_EQ(frame, datagram_frame(FrameType::Receive, from, datagram));

  auto good = datagram_frame(FrameType::Send, to, datagram);
  auto longer = good;
  longer.push_back(0);
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"no room for a peer", encode_frame(FrameType::Send, std::vector<uint8_t>(31))},
      {"a length beyond the bytes", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"bytes beyond the length", longer},
  };
  // Taken by reference and not const, because the call works on the frame itself. All checks must
  // come before the first write, or a refused frame would be left half changed.
  for (auto& c : cases) {
    const auto before = c.frame;
    EXPECT_FALSE(readdress_datagram(c.frame, FrameType::Receive, from)) << c.what;
    EXPECT_EQ(c.frame, before) << c.what;
  }
}

// A run of datagrams becomes one frame per segment, the last one shorter.
TEST(RelayProtocol, RunsOfDatagramsBecomeOneFrameEach) {
  const PeerKey to = EndpointId::of_secret(testkit::random_secret()).bytes();
  const auto data = testkit::pattern(2500, 3);
  std::vector<uint8_t> frames{0xee};  // appended after what is there
  append_datagram_frames(frames, FrameType::Send, to, data, 1000);
  std::vector<uint8_t> expected{0xee};
  // 2500 bytes in segments of 1000 give datagrams of 1000, 1000 and 500 bytes, each with its own
  // header and peer.
  for (size_t at = 0; at < data.size(); at += 1000) {
    auto one = datagram_frame(FrameType::Send, to,
                              std::span(data).subspan(at, std::min<size_t>(1000, data.size() - at)));
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(frames, expected);
  // Steps of zero would never reach the end of the data, so a zero segment has to add nothing.
  append_datagram_frames(frames, FrameType::Send, to, data, 0);
  append_datagram_frames(frames, FrameType::Send, to, {}, 1000);
  EXPECT_EQ(frames, expected) << "nothing for a zero segment or no data";
}

// Only the holder of the key can answer a challenge, only that challenge,
// and only for the relay it names.
TEST(RelayProtocol, ProofBindsKeyChallengeAndRelay) {
  const SecretKey mine = testkit::random_secret(), other = testkit::random_secret();
  const std::string here = "tls://relay-a.example:443", there = "tls://relay-b.example:443";
  Challenge challenge, fresh;
  port::fill_random(challenge);
  port::fill_random(fresh);

  // The result is used after the frame is gone, so a parsed answer must not point into the frame's
  // bytes.
  auto answer = [](const SecretKey& key, const Challenge& c, const std::string& url) {
    auto frame = auth_frame(key, c, url);
    return parse_auth(std::span(frame).subspan(kHeaderSize)).value();
  };
  auto good = answer(mine, challenge, here);
  EXPECT_EQ(good.id, EndpointId::of_secret(mine));
  EXPECT_TRUE(verify_auth(good, challenge, here));
  EXPECT_FALSE(verify_auth(good, fresh, here)) << "a replayed answer must not pass";
  EXPECT_FALSE(verify_auth(good, challenge, there)) << "a proof made for one relay must not pass at another";

  // The answer parses well and names a valid id. It fails because verify_auth checks the signature
  // against the id in the answer, and another key made it.
  auto claimed = answer(other, challenge, here);
  claimed.id = EndpointId::of_secret(mine);  // someone else's key, our signature
  EXPECT_FALSE(verify_auth(claimed, challenge, here));
}

// A visit's proof says it is one: the flag travels with the answer, and
// neither flipping it nor dropping it makes a proof that passes.
TEST(RelayProtocol, VisitProofCannotPassAsAHomeLogin) {
  const SecretKey key = testkit::random_secret();
  const std::string here = "tcp://127.0.0.1:4000";
  Challenge challenge;
  port::fill_random(challenge);
  auto frame = auth_frame(key, challenge, here, true);
  auto visit = parse_auth(std::span(frame).subspan(kHeaderSize));
  ASSERT_TRUE(visit);
  EXPECT_TRUE(visit->visitor);
  EXPECT_TRUE(verify_auth(*visit, challenge, here));
  // The flag is part of what is signed, so changing it after parsing breaks the signature in
  // either direction.
  auto as_home = *visit;
  as_home.visitor = false;
  EXPECT_FALSE(verify_auth(as_home, challenge, here));
  auto home_frame = auth_frame(key, challenge, here);
  auto home = parse_auth(std::span(home_frame).subspan(kHeaderSize)).value();
  EXPECT_FALSE(home.visitor);
  home.visitor = true;
  EXPECT_FALSE(verify_auth(home, challenge, here));
  // The visit frame ends with its flag byte. A value other than the known ones is refused while
  // parsing, before any signature is looked at.
  frame.back() = 2;  // an unknown flag
  EXPECT_FALSE(parse_auth(std::span(frame).subspan(kHeaderSize)));
}

// The URL a proof names is the same text however the URL was written.
TEST(RelayProtocol, CanonicalUrlsIgnoreCaseZerosAndSlashes) {
  struct Case {
    const char* given;
    const char* canonical;
  } cases[] = {
      {"tls://Relay-EU.Tavorin.net:443/", "tls://relay-eu.tavorin.net:443"},
      {"tcp://127.0.0.1:0080", "tcp://127.0.0.1:80"},
      {"tls://[2001:DB8::1]:443", "tls://[2001:db8::1]:443"},
  };
  // The proof covers the URL as text, so client and relay must arrive at the same spelling. Port
  // 0080 becomes 80, letters are lowered, the final slash goes, and IPv6 brackets stay.
  for (const auto& c : cases) EXPECT_EQ(canonical_relay_url(c.given).value(), c.canonical) << c.given;
  EXPECT_FALSE(canonical_relay_url("http://relay:80"));
}

TEST(RelayProtocol, ChallengeNamesItsVersion) {
  Challenge c{};
  auto frame = challenge_frame(c);
  EXPECT_TRUE(parse_challenge(std::span(frame).subspan(kHeaderSize)));
  // The version is the first byte of the payload. A client refuses a version it does not know
  // before it signs anything.
  frame[kHeaderSize] = kVersion + 1;
  EXPECT_FALSE(parse_challenge(std::span(frame).subspan(kHeaderSize)));
  EXPECT_FALSE(parse_challenge(std::span(frame).subspan(kHeaderSize, 10)));
}

}  // namespace
}  // namespace tavorin::net::relay
