// Hole punching without sockets: the candidates frame as a peer may send it,
// and a relayed path that probes the remote's candidates, moves only on an
// echo, and stays on the relay when none comes in time.
#include "net/path_candidates.h"

#include <gtest/gtest.h>

#include "net/path.h"

namespace tavorin::net {
namespace {

using namespace std::chrono_literals;

// Drives a RemotePath through hole punching with made-up times, after checking the frame that
// carries the candidates. The frame functions write addresses to bytes and read them back, and
// candidates_to_probe picks the ones worth a probe. A path then takes these through punch, hands
// out probes from due_probe, and turns direct once probe_answered gets the nonce of one still
// pending. Times are passed in, so the tests jump ahead without sleeping. The order of calls
// matters: candidates_due and due_probe change the path when they report something due.
IpAddr ip(const char* text, uint16_t port) { return {asio::ip::make_address(text), port}; }
port::SockAddr at(const char* text, uint16_t port) { return port::SockAddr::from(ip(text, port)); }

TEST(PathCandidatesTest, FrameReadsBackAndMalformedOnesAreRefused) {
  const std::vector<IpAddr> named{ip("203.0.113.7", 40000), ip("2001:db8::1", 443), ip("192.168.1.2", 1)};
  const auto frame = path_candidates_frame(named);
  auto back = parse_path_candidates(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, named);

  // The frame does not drop duplicates, so the same address repeated is enough to run into the
  // cap.
  std::vector<IpAddr> many(kMaxPathCandidates + 3, ip("198.51.100.1", 9));
  auto capped = parse_path_candidates(path_candidates_frame(many));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), kMaxPathCandidates);
  // A frame that names nobody is valid and reads as an empty list, which is not the same as a
  // refused frame.
  auto none = parse_path_candidates(path_candidates_frame({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  };
  const std::vector<uint8_t> truncated(frame.begin(), frame.end() - 1);
  auto trailing = frame;
  trailing.push_back(0);
  auto bad_family = frame;
  // Byte 0 is the type and byte 1 the count, so byte 2 is the family of the first address.
  bad_family[2] = 5;
  auto overcount = frame;
  overcount[1] = kMaxPathCandidates + 1;
  auto undercount = frame;
  // The count says two while three addresses follow. The reader must use up the whole frame, so
  // the third one counts as stray bytes.
  undercount[1] = 2;
  auto other_type = frame;
  other_type[0] = 1;
  const Case cases[] = {{"empty", {}},           {"type only", {kCandidatesType}}, {"other type", other_type},
                        {"truncated", truncated}, {"trailing byte", trailing},     {"bad family", bad_family},
                        {"above the cap", overcount}, {"fewer than carried", undercount}};
  for (const auto& c : cases) EXPECT_FALSE(parse_path_candidates(c.data)) << c.what;
}

TEST(PathCandidatesTest, FrameKeepsWithinThePeersDatagramLimit) {
  const IpAddr v4 = ip("203.0.113.7", 40000), v6 = ip("2001:db8::1", 443);
  struct Case {
    const char* what;
    std::vector<IpAddr> named;
    size_t max_size;
    std::vector<IpAddr> sent;
  };
  // An IPv6 entry takes 19 bytes (family, 16 of address, 2 of port) and an IPv4 entry 7, after 2
  // bytes of type and count. Three IPv6 entries make 59: under a limit of 62 neither a fourth (78)
  // nor an IPv4 one (66) fits. Under 68 the fourth IPv6 is passed over and the IPv4 one still goes
  // in.
  const std::vector<IpAddr> eight_v6(kMaxPathCandidates, v6);
  const Case cases[] = {
      {"eight IPv6 addresses fit our own limit", eight_v6, 253, eight_v6},
      {"a 64-byte frame limit takes three", eight_v6, 62, {v6, v6, v6}},
      {"one that does not fit is skipped, a later smaller one taken", {v6, v6, v6, v4}, 62, {v6, v6, v6}},
      {"a later smaller one taken", {v6, v6, v6, v6, v4}, 68, {v6, v6, v6, v4}},
      {"room for none", {v4}, 5, {}},
  };
  for (const auto& c : cases) {
    const auto frame = path_candidates_frame(c.named, c.max_size);
    // Type and count are written even when no address fits, so a frame has at least 2 bytes.
    EXPECT_LE(frame.size(), std::max<size_t>(c.max_size, 2)) << c.what;
    auto back = parse_path_candidates(frame);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, c.sent) << c.what;
  }
}

TEST(PathCandidatesTest, OnlyUsableAddressesAreProbedNeverStandIns) {
  const std::vector<IpAddr> named{ip("0.0.0.0", 5),        ip("192.168.1.2", 0), ip("fd74:6176:7265:6c61::9", 1),
                                  ip("2001:db8::1", 443),   ip("192.168.1.2", 7), ip("203.0.113.7", 40000),
                                  ip("fe80::1", 9)};
  const auto v4_only = candidates_to_probe(named, false);
  ASSERT_EQ(v4_only.size(), 2u);
  EXPECT_TRUE(v4_only[0] == at("203.0.113.7", 40000)) << "global first";
  EXPECT_TRUE(v4_only[1] == at("192.168.1.2", 7));
  EXPECT_EQ(candidates_to_probe(named, true).size(), 3u) << "neither the stand-in nor the link-local address";
}

TEST(PathCandidatesTest, BothSidesPunchAndMoveOnlyOnAnEcho) {
  const auto relay = at("fd74:6176:7265:6c61::1", 1);
  const auto global = at("203.0.113.7", 40000), local = at("192.168.1.2", 40000);
  // Either side of a relayed connection: the dialler and the one reached.
  RemotePath dialler({}, relay);
  // A dialled path has no kind until one of its candidates is heard from, while an observed one
  // starts on the address it was seen at. After this line both are on the relay and must behave
  // alike.
  dialler.heard_from(relay);
  RemotePath reached = RemotePath::observed(relay, true);
  for (RemotePath* path : {&dialler, &reached}) {
    ASSERT_EQ(path->kind(), PathKind::Relay);
    const auto t0 = RemotePath::Clock::now();
    EXPECT_FALSE(path->candidates_due(t0)) << "not before the handshake";
    path->connection_up(t0);
    EXPECT_TRUE(path->candidates_due(t0));
    EXPECT_FALSE(path->candidates_due(t0 + 500ms));
    // A call that returns true spends that round, so asking again before the next one gives false.
    // Rounds are counted from connection_up, and after the last entry of kCandidateSends they
    // repeat every kRepunchInterval.
    EXPECT_TRUE(path->candidates_due(t0 + RemotePath::kCandidateSends[1]));
    EXPECT_TRUE(path->candidates_due(t0 + RemotePath::kCandidateSends[2]));
    EXPECT_FALSE(path->candidates_due(t0 + RemotePath::kCandidateSends[2] + 1s));
    EXPECT_TRUE(path->candidates_due(t0 + RemotePath::kCandidateSends[2] + RemotePath::kRepunchInterval));

    const std::vector<port::SockAddr> named{global, local};
    path->punch(named, t0);
    // New candidates are due from the moment they are punched, so the timer has to fire at once
    // and not at the next candidates round.
    EXPECT_EQ(path->next_wake(), t0);
    auto first = path->due_probe(t0), second = path->due_probe(t0);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->to == global && second->to == local);
    EXPECT_FALSE(path->due_probe(t0 + 100ms));
    // A probe from a punched address: its router is open to us now.
    path->probed_from(local, t0 + 100ms);
    auto answer = path->due_probe(t0 + 100ms);
    ASSERT_TRUE(answer) << "our probe goes back at once";
    EXPECT_TRUE(answer->to == local);
    EXPECT_FALSE(path->due_probe(t0 + 100ms));
    // The first candidate was last probed at t0 and the local one again 100 ms later, so one retry
    // interval after t0 it is the first one's turn.
    auto retry = path->due_probe(t0 + RemotePath::kPunchRetry);
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->to == global);
    EXPECT_EQ(retry->nonce, first->nonce) << "one nonce per address";
    path->heard_from(global);
    EXPECT_EQ(path->kind(), PathKind::Relay) << "hearing from a candidate moves nothing";
    EXPECT_FALSE(path->probe_answered(ProbeNonce{}));
    // This nonce came with the first send to the local address, which has been probed again since.
    // The echo of an earlier send still counts.
    EXPECT_TRUE(path->probe_answered(second->nonce));
    EXPECT_EQ(path->kind(), PathKind::Direct);
    EXPECT_TRUE(path->destinations().front() == local);
    EXPECT_FALSE(path->candidates_due(t0 + 1h)) << "a direct path needs no more punching";
    path->punch(named, t0);
    EXPECT_FALSE(path->due_probe(t0 + 1h));
  }
}

TEST(PathCandidatesTest, TheRemotesFirstCandidatesAreAnsweredAtOnce) {
  RemotePath path = RemotePath::observed(at("fd74:6176:7265:6c61::1", 1), true);
  const auto t0 = RemotePath::Clock::now();
  path.connection_up(t0);
  EXPECT_TRUE(path.candidates_due(t0));
  const std::vector<port::SockAddr> named{at("203.0.113.7", 40000)};
  // The round at t0 is already spent, and the remote's first candidates open one more. If every
  // frame from the remote did so, two sides would answer each other without end.
  path.punch(named, t0 + 10ms);
  EXPECT_TRUE(path.candidates_due(t0 + 10ms)) << "ours go back at once, in case our first ones were lost";
  path.punch(named, t0 + 20ms);
  EXPECT_FALSE(path.candidates_due(t0 + 20ms)) << "only for the first";
}

TEST(PathCandidatesTest, CandidatesThatCouldNotGoAreDueAgainSoon) {
  RemotePath path = RemotePath::observed(at("fd74:6176:7265:6c61::1", 1), true);
  const auto t0 = RemotePath::Clock::now();
  path.connection_up(t0);
  ASSERT_TRUE(path.candidates_due(t0));
  // Takes back the round just spent: it becomes due again after kCandidateRetry, and the later
  // rounds are not moved.
  path.candidates_unsent(t0);
  EXPECT_FALSE(path.candidates_due(t0 + RemotePath::kCandidateRetry / 2)) << "not at once again";
  // A caller that sleeps until next_wake would miss the retry if the wake time did not cover it.
  EXPECT_LE(path.next_wake(), t0 + RemotePath::kCandidateRetry);
  EXPECT_TRUE(path.candidates_due(t0 + RemotePath::kCandidateRetry));
  EXPECT_FALSE(path.candidates_due(t0 + RemotePath::kCandidateRetry + 1ms));
  EXPECT_TRUE(path.candidates_due(t0 + RemotePath::kCandidateSends[1])) << "the later rounds keep their times";

  // Punching off: nothing is due, and no timer waits (it would fire at once
  // and for ever on a relayed connection).
  path.no_candidates();
  EXPECT_EQ(path.next_wake(), RemotePath::Clock::time_point::max());
  EXPECT_FALSE(path.candidates_due(t0 + 1h));
}

TEST(PathCandidatesTest, NoEchoInTimeLeavesTheConnectionOnTheRelay) {
  const auto relay = at("fd74:6176:7265:6c61::1", 1);
  RemotePath path = RemotePath::observed(relay, true);
  const auto t0 = RemotePath::Clock::now();
  const std::vector<port::SockAddr> named{at("203.0.113.7", 40000)};
  // connection_up is not called, so no candidate rounds are scheduled and next_wake depends on the
  // probes alone.
  path.punch(named, t0);
  std::optional<ProbeNonce> nonce;
  int probes = 0;
  // Runs to twice the limit, so the later calls find the candidate expired. The real clock has
  // hardly moved by then: it is these calls that end the punching, and probe_answered below is not
  // given a time.
  for (auto t = t0; t < t0 + 2 * RemotePath::kPunchLimit; t += 50ms)
    if (auto p = path.due_probe(t)) {
      nonce = p->nonce;
      ++probes;
    }
  EXPECT_GE(probes, 10) << "probes keep coming for a few seconds";
  EXPECT_EQ(path.next_wake(), RemotePath::Clock::time_point::max());
  ASSERT_TRUE(nonce);
  EXPECT_FALSE(path.probe_answered(*nonce)) << "too late";
  EXPECT_EQ(path.kind(), PathKind::Relay);
  ASSERT_EQ(path.destinations().size(), 1u);
  EXPECT_TRUE(path.destinations().front() == relay);
}

}  // namespace
}  // namespace tavorin::net
