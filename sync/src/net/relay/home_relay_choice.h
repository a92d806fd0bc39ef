// HomeRelayChoice: which of the configured relays is this device's home, and
// which to try when it has to connect again.
//
// At start every relay is tried at once and each login is timed (from the
// TCP connect to the relay's AuthOk: connecting, the TLS handshake and the
// challenge's round trip); the first to accept, which is the one with the
// lowest latency, becomes home. Afterwards the home is stable: a lost
// connection is followed by attempts at the same relay only, until it has
// been unreachable for `move_after`; from then on each round tries the home
// first and then the others by the latency measured at start (those that
// failed then, last, in the configured order), and the first that accepts
// is the new home.
//
// Plain bookkeeping without I/O; not thread-safe (the relay client's strand).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace tavorin::net {

class HomeRelayChoice {
 public:
  using Clock = std::chrono::steady_clock;

  HomeRelayChoice(size_t relays, Clock::duration move_after);

  // The login to relay `index` took `latency`, or failed (nothing).
  void measured(size_t index, std::optional<Clock::duration> latency);
  // Relay `index` accepted this device and is home now.
  void settled(size_t index);
  // The connection to the home relay was lost, or could not be made, at `now`.
  void lost(Clock::time_point now);

  std::optional<size_t> home() const { return home_; }
  // No home yet: every relay is to be measured.
  bool measuring() const { return !home_; }
  // The relays to try in this round, in order (see above).
  std::vector<size_t> to_try(Clock::time_point now) const;
  // Every relay, lowest measured latency first, unmeasured ones last.
  std::vector<size_t> ranking() const;

 private:
  std::vector<std::optional<Clock::duration>> latency_;
  Clock::duration move_after_;
  std::optional<size_t> home_;
  std::optional<Clock::time_point> lost_at_;
};

}  // namespace tavorin::net
