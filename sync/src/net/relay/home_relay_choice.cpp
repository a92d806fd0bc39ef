/*
 * Ranks relays, known by their index in the configured list, and decides how far a reconnect may
 * stray from home. lost starts the outage clock, settled stops it, and to_try reads it.
 */
#include "net/relay/home_relay_choice.h"

#include <algorithm>
#include <numeric>

namespace tavorin::net {

HomeRelayChoice::HomeRelayChoice(size_t relays, Clock::duration move_after)
    : latency_(relays), move_after_(move_after) {}

void HomeRelayChoice::measured(size_t index, std::optional<Clock::duration> latency) {
  if (index < latency_.size()) latency_[index] = latency;
}

void HomeRelayChoice::settled(size_t index) {
  home_ = index;
  lost_at_.reset();
}

void HomeRelayChoice::lost(Clock::time_point now) {
  // Only the first loss counts; restarting the clock at each failed attempt would keep move_after_
  // from ever passing.
  if (!lost_at_) lost_at_ = now;
}

std::vector<size_t> HomeRelayChoice::ranking() const {
  std::vector<size_t> order(latency_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // Latencies of none, 30 ms, 20 ms, none rank as 2, 1, 0, 3.
    if (latency_[a].has_value() != latency_[b].has_value()) return latency_[a].has_value();
    return latency_[a] && *latency_[a] < *latency_[b];
  });
  return order;
}

std::vector<size_t> HomeRelayChoice::to_try(Clock::time_point now) const {
  if (!home_) return ranking();
  std::vector<size_t> out{*home_};
  if (!lost_at_ || now - *lost_at_ < move_after_) return out;
  for (size_t index : ranking())
    if (index != *home_) out.push_back(index);
  return out;
}

}  // namespace tavorin::net
