/*
 * Picks where one connection's datagrams go and moves it from the relay to a direct address that
 * has proved itself. heard_from() settles a dialled path's first address; on the relay, it and
 * punch() queue further addresses, which due_probe() hands out until probe_answered() matches an
 * echoed nonce and makes the path direct for good. Our candidates follow their own schedule,
 * started by connection_up(). Nothing here sends or sets a timer: the caller asks next_wake() and
 * reports back through sent() and candidates_unsent().
 */
#include "net/path.h"

#include <algorithm>

#include "port/random_bytes.h"

namespace tavorin::net {

RemotePath::RemotePath(std::vector<port::SockAddr> candidates, std::optional<port::SockAddr> relay)
    : candidates_(std::move(candidates)), relay_(std::move(relay)) {
  // Added last, so QUIC's fixed address is the first direct one, and the relay's only when no
  // direct one is known.
  if (relay_) candidates_.push_back(*relay_);
  if (!candidates_.empty()) quic_address_ = candidates_.front();
}

RemotePath RemotePath::observed(const port::SockAddr& from, bool relayed) {
  RemotePath path;
  path.quic_address_ = from;
  path.answered_ = from;
  path.pinned_ = true;
  path.on_relay_ = relayed;
  path.observed_ = true;
  if (relayed) path.relay_ = from;
  return path;
}

PathKind RemotePath::kind() const {
  if (!pinned_) return PathKind::None;
  return on_relay_ ? PathKind::Relay : PathKind::Direct;
}

std::span<const port::SockAddr> RemotePath::destinations() const {
  if (!pinned_) return candidates_;
  if (on_relay_ && candidates_.size() > 1) {
    // Every candidate, the relay included, once per probe interval.
    if (std::chrono::steady_clock::now() - last_probe_ >= kProbeInterval) return candidates_;
  }
  return {&answered_, 1};
}

void RemotePath::sent() {
  if (!on_relay_) return;
  const auto now = std::chrono::steady_clock::now();
  // Moved only when a probe was due; counting every send would let steady traffic put off the next
  // one for ever.
  if (now - last_probe_ >= kProbeInterval) last_probe_ = now;
}

void RemotePath::heard_from(const port::SockAddr& from) {
  if (pinned_ && !on_relay_) return;  // a direct path stays
  const bool from_relay = relay_ && from == *relay_;
  if (from_relay) {
    if (pinned_) return;
    answered_ = from;
    pinned_ = on_relay_ = true;
    return;
  }
  // A dialled device answers from one of its known addresses; a device that
  // reached us through the relay may show up directly from anywhere.
  if (!is_known(from) && !observed_) return;
  if (!pinned_) {
    // The handshake's first answer, from an address of the dialled record.
    answered_ = from;
    pinned_ = true;
    on_relay_ = false;
    return;
  }
  validate(from);
}

bool RemotePath::is_known(const port::SockAddr& address) const {
  return std::find(candidates_.begin(), candidates_.end(), address) != candidates_.end() ||
         std::find(punched_.begin(), punched_.end(), address) != punched_.end();
}

void RemotePath::validate(const port::SockAddr& address, bool punched, Clock::time_point now) {
  auto punch_schedule = [&](Validation& v) {
    v.max_probes = static_cast<int>(kPunchLimit / kPunchRetry);
    v.retry = kPunchRetry;
    v.until = now + kPunchLimit;
  };
  // Expired entries go first, which frees their slots and lets an address that was given up start
  // afresh.
  std::erase_if(validating_, [&](const Validation& v) { return v.until <= now; });
  for (auto& v : validating_) {
    if (v.address != address) continue;
    // Heard from and now named too: probed as a punched address.
    if (punched && v.retry != kPunchRetry) punch_schedule(v);
    return;
  }
  if (validating_.size() >= kMaxValidations) return;
  // The first probe is due at once. All probes of one validation share its nonce, so an echo of
  // any of them will do.
  Validation v{address, {}, 0, now, now + kValidationLimit};
  if (punched) punch_schedule(v);
  port::fill_random(v.nonce);
  validating_.push_back(v);
}

void RemotePath::connection_up(Clock::time_point now) {
  if (up_since_) return;
  up_since_ = now;
  next_candidates_ = now;
}

bool RemotePath::candidates_due(Clock::time_point now) {
  if (!up_since_ || kind() != PathKind::Relay || now < next_candidates_) return false;
  ++candidate_sends_;
  // The count was just raised, so the first send sets the next for 1000 ms after the connection
  // came up, the second for 2500 ms, and the third for 20 s from now.
  next_candidates_ = candidate_sends_ < kCandidateSends.size() ? *up_since_ + kCandidateSends[candidate_sends_]
                                                               : now + kRepunchInterval;
  return true;
}

void RemotePath::candidates_unsent(Clock::time_point now) {
  // Takes back the count, so the retry uses the same step of the schedule.
  if (candidate_sends_ > 0) --candidate_sends_;
  next_candidates_ = now + kCandidateRetry;
}

void RemotePath::punch(std::span<const port::SockAddr> addresses, Clock::time_point now) {
  if (kind() != PathKind::Relay) return;
  // The remote's first candidates are answered with ours at once: our first
  // ones may have been lost (the server's can go out before the client
  // takes 1-RTT packets), and the remote probes only what it was told.
  if (!heard_candidates_ && up_since_) next_candidates_ = std::min(next_candidates_, now);
  // Only the first list pulls our send forward; if each did, the two sides would keep answering
  // each other's lists.
  heard_candidates_ = true;
  punched_.assign(addresses.begin(), addresses.begin() + std::min(addresses.size(), kMaxValidations));
  for (const auto& address : punched_)
    if (!relay_ || address != *relay_) validate(address, true, now);
}

void RemotePath::probed_from(const port::SockAddr& from, Clock::time_point now) {
  // With our next probe due at 200 ms, one heard at 50 ms brings it forward to 50 and the one
  // after to 250; the probe limit stays the same.
  for (auto& v : validating_)
    if (v.address == from && v.retry == kPunchRetry && v.probes < v.max_probes && v.next > now) v.next = now;
}

RemotePath::Clock::time_point RemotePath::next_wake() const {
  auto wake = Clock::time_point::max();
  if (up_since_ && kind() == PathKind::Relay) wake = next_candidates_;
  // A validation with its probes spent only waits for a late echo and needs no timer.
  for (const auto& v : validating_)
    if (v.probes < v.max_probes && v.until > v.next) wake = std::min(wake, v.next);
  return wake;
}

std::optional<RemotePath::Probe> RemotePath::due_probe(Clock::time_point now) {
  std::erase_if(validating_, [&](const Validation& v) { return v.until <= now; });
  for (auto& v : validating_) {
    if (v.probes >= v.max_probes || v.next > now || v.until <= now) continue;
    ++v.probes;
    v.next = now + v.retry;
    return Probe{v.address, v.nonce};
  }
  return std::nullopt;
}

bool RemotePath::probe_answered(const ProbeNonce& nonce) {
  for (const auto& v : validating_) {
    if (v.nonce != nonce) continue;
    answered_ = v.address;
    pinned_ = true;
    on_relay_ = false;
    // Cleared only after the address is copied, since `v` refers into this list.
    validating_.clear();
    punched_.clear();
    return true;
  }
  return false;
}

}  // namespace tavorin::net
