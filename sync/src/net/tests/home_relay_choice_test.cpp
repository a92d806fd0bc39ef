#include "net/relay/home_relay_choice.h"

#include <gtest/gtest.h>

namespace tavorin::net {
namespace {

using namespace std::chrono_literals;
using Clock = HomeRelayChoice::Clock;
using Order = std::vector<size_t>;

// Quickest first; relays that failed their login go last, in list order.
TEST(HomeRelayChoice, RanksByLatencyWithFailuresLast) {
  struct Case {
    std::vector<std::optional<Clock::duration>> latency;
    Order ranking;
  } cases[] = {
      {{30ms, 10ms, 20ms}, {1, 2, 0}},
      {{std::nullopt, 50ms, std::nullopt, 5ms}, {3, 1, 0, 2}},
      {{std::nullopt, std::nullopt}, {0, 1}},
      {{10ms, 10ms}, {0, 1}},
  };
  for (const auto& c : cases) {
    HomeRelayChoice choice(c.latency.size(), 10s);
    for (size_t i = 0; i < c.latency.size(); ++i) choice.measured(i, c.latency[i]);
    EXPECT_EQ(choice.ranking(), c.ranking);
    EXPECT_TRUE(choice.measuring());
    EXPECT_EQ(choice.to_try(Clock::now()), c.ranking) << "no home yet: every relay";
  }
}

// A lost home is the only relay tried until it has been unreachable for the
// grace time; then the others follow it, best first. Reaching a relay makes
// it home and forgets the loss.
TEST(HomeRelayChoice, HomeStaysUntilUnreachableForTheGraceTime) {
  HomeRelayChoice choice(3, 10s);
  choice.measured(0, 40ms);
  choice.measured(1, 5ms);
  choice.measured(2, 20ms);
  choice.settled(1);
  const auto t0 = Clock::now();
  EXPECT_EQ(choice.to_try(t0 + 1h), Order{1}) << "not lost";
  choice.lost(t0);
  choice.lost(t0 + 9s);  // later failures do not restart the clock
  EXPECT_EQ(choice.to_try(t0 + 9s), Order{1});
  EXPECT_EQ(choice.to_try(t0 + 10s), (Order{1, 2, 0}));
  choice.settled(2);
  EXPECT_EQ(choice.home(), 2u);
  EXPECT_EQ(choice.to_try(t0 + 1h), Order{2});
  choice.lost(t0 + 1h);
  EXPECT_EQ(choice.to_try(t0 + 1h + 10s), (Order{2, 1, 0}));
}

}  // namespace
}  // namespace tavorin::net
