/*
 * Keeps one RelayClient for each relay URL being visited, started by the first open or send that
 * needs it. The client's callbacks are posted to the strand and end in on_up or on_ended, which
 * answer the dials queued in the visit. Visits leave the map when room is needed, when they have
 * been idle, or on close. The map and flags have no lock, so the methods belong on that strand.
 */
#include "net/relay/relay_visits.h"

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>

namespace tavorin::net {

std::shared_ptr<RelayVisits> RelayVisits::make(asio::strand<asio::any_io_executor> strand, const SecretKey& secret,
                                               RelayClient::Options options, OnDatagram on_datagram) {
  return std::shared_ptr<RelayVisits>(new RelayVisits(std::move(strand), secret, std::move(options),
                                                      std::move(on_datagram)));
}

RelayVisits::RelayVisits(asio::strand<asio::any_io_executor> strand, const SecretKey& secret,
                         RelayClient::Options options, OnDatagram on_datagram)
    : strand_(std::move(strand)),
      secret_(secret),
      options_(std::move(options)),
      on_datagram_(std::move(on_datagram)),
      idle_timer_(strand_) {}

RelayVisits::~RelayVisits() { std::fill(secret_.begin(), secret_.end(), 0); }

// `ready` may run inside this call, when closed or already up. Unlike send, a dial does not heed
// failed_at and tries again at once.
void RelayVisits::open(const std::string& url, Ready ready) {
  if (closed_) return ready(Error("the endpoint is closed"));
  const auto now = Clock::now();
  auto found = visits_.find(url);
  // An entry without a client is a visit that ended, kept for its failed_at; start reuses it.
  Visit& visit = found != visits_.end() && found->second.client ? found->second : start(url, now);
  visit.last_used = now;
  if (visit.up) return ready({});
  visit.waiting.push_back(std::move(ready));
}

void RelayVisits::send(const std::string& url, const EndpointId& to, std::span<const uint8_t> datagram) {
  if (closed_) return;
  const auto now = Clock::now();
  auto found = visits_.find(url);
  if (found != visits_.end() && !found->second.client && found->second.failed_at &&
      now - *found->second.failed_at < kRetryAfter)
    return;  // lost, like a datagram to an unreachable address
  Visit& visit = found != visits_.end() && found->second.client ? found->second : start(url, now);
  visit.last_used = now;
  visit.client->send(to, datagram);
}

size_t RelayVisits::open_count() const {
  return static_cast<size_t>(std::count_if(visits_.begin(), visits_.end(), [](const auto& v) { return bool(v.second.client); }));
}

RelayVisits::Visit& RelayVisits::start(const std::string& url, Clock::time_point now) {
  // Room is made before the new entry exists, so make_room cannot evict the visit being started.
  if (!visits_.contains(url)) make_room();
  Visit& visit = visits_[url];
  // Callbacks carry this number, so a late one from an earlier client for the same URL no longer
  // matches and is dropped.
  visit.generation = next_generation_++;
  visit.up = false;
  visit.failed_at.reset();
  visit.last_used = now;
  // The handlers go to a client that this object holds, so a shared_ptr in them could keep both
  // alive for good.
  std::weak_ptr<RelayVisits> weak = weak_from_this();
  RelayClientHandlers handlers;
  handlers.on_datagram = on_datagram_;
  handlers.on_home = [weak, strand = strand_, url, generation = visit.generation](const std::optional<std::string>& up) {
    asio::post(strand, [weak, url, generation, up = up.has_value()] {
      auto self = weak.lock();
      if (!self) return;
      if (up) self->on_up(url, generation);
      else self->on_ended(url, generation, std::nullopt);
    });
  };
  handlers.on_failed = [weak, strand = strand_, url, generation = visit.generation](const std::string& why) {
    asio::post(strand, [weak, url, generation, why] {
      if (auto self = weak.lock()) self->on_ended(url, generation, why);
    });
  };
  visit.client = RelayClient::visit(strand_.get_inner_executor(), secret_, url, std::move(handlers), options_);
  arm_idle_check();
  return visit;
}

// The visit used least recently goes; a dial waiting for it is told why.
void RelayVisits::make_room() {
  // Stops one below kMaxVisits, leaving a place for the visit about to be added.
  while (visits_.size() >= kMaxVisits) {
    auto oldest = std::min_element(visits_.begin(), visits_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
    if (oldest->second.client) oldest->second.client->close();
    // The list is taken and the entry erased before any callback runs, since a callback may call
    // open and change the map.
    auto waiting = std::move(oldest->second.waiting);
    visits_.erase(oldest);
    for (auto& ready : waiting) ready(Error("too many relays visited at once"));
  }
}

void RelayVisits::on_up(const std::string& url, uint64_t generation) {
  auto found = visits_.find(url);
  if (found == visits_.end() || found->second.generation != generation) return;
  found->second.up = true;
  auto waiting = std::move(found->second.waiting);
  found->second.waiting.clear();
  for (auto& ready : waiting) ready({});
}

void RelayVisits::on_ended(const std::string& url, uint64_t generation, std::optional<std::string> failure) {
  auto found = visits_.find(url);
  if (found == visits_.end() || found->second.generation != generation) return;
  Visit& visit = found->second;
  // The entry stays without its client so that send can see failed_at and hold off for
  // kRetryAfter.
  visit.client.reset();
  visit.up = false;
  if (failure) visit.failed_at = Clock::now();
  auto waiting = std::move(visit.waiting);
  visit.waiting.clear();
  const std::string why = failure ? *failure : "the connection to the relay ended";
  for (auto& ready : waiting) ready(Error(why));
}

void RelayVisits::check_idle() {
  const auto now = Clock::now();
  for (auto it = visits_.begin(); it != visits_.end();) {
    Visit& visit = it->second;
    // A visit with dials still waiting is kept however old it is, so none of them goes unanswered.
    if (now - visit.last_used < kIdleAfter || !visit.waiting.empty()) {
      ++it;
      continue;
    }
    if (visit.client) visit.client->close();
    it = visits_.erase(it);
  }
  if (!visits_.empty()) arm_idle_check();
}

void RelayVisits::arm_idle_check() {
  // Setting the expiry again would cancel the pending wait, so without this flag frequent starts
  // would keep putting the check off.
  if (idle_check_armed_ || closed_) return;
  idle_check_armed_ = true;
  // Checking every quarter means an unused visit goes after about 1 to 1.25 times kIdleAfter.
  idle_timer_.expires_after(kIdleAfter / 4);
  idle_timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before check_idle, which arms the timer again while visits remain.
    self->idle_check_armed_ = false;
    if (!ec) self->check_idle();
  });
}

void RelayVisits::close(std::function<void()> stopped) {
  // Set first, so that a callback run below that calls open is refused and starts nothing.
  closed_ = true;
  idle_timer_.cancel();
  auto visits = std::move(visits_);
  visits_.clear();
  // One count for each client and one for this loop, which may see the last.
  auto left = std::make_shared<std::atomic<size_t>>(1);
  // With two clients the count reaches 3 if neither ends early; the loop's own share keeps it
  // above zero until both are counted. With none, the call at the end runs `stopped` at once.
  auto one_ended = [left, stopped = std::move(stopped)] {
    if (left->fetch_sub(1) == 1 && stopped) stopped();
  };
  for (auto& [url, visit] : visits) {
    if (visit.client) {
      left->fetch_add(1);
      visit.client->close(one_ended);
    }
    for (auto& ready : visit.waiting) ready(Error("the endpoint is closed"));
  }
  one_ended();
}

}  // namespace tavorin::net
