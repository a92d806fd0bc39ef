#include "net/lookup/response_rate_limit.h"

#include <algorithm>
#include <cstring>

namespace tavorin::net {

ResponseRateLimit::Network ResponseRateLimit::network_of(const asio::ip::address& from) {
  Network n;
  if (from.is_v4() || (from.is_v6() && from.to_v6().is_v4_mapped())) {
    auto v4 = from.is_v4() ? from.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, from.to_v6());
    auto bytes = v4.to_bytes();
    std::memcpy(n.bytes.data(), bytes.data(), 3);  // the /24
    n.bytes[7] = 4;
    return n;
  }
  auto bytes = from.to_v6().to_bytes();
  std::memcpy(n.bytes.data(), bytes.data(), 7);  // the /56
  n.bytes[7] = 6;
  return n;
}

ResponseRateLimit::Verdict ResponseRateLimit::check(const asio::ip::address& from, Clock::time_point now) {
  const Network network = network_of(from);
  auto found = buckets_.find(network);
  if (found == buckets_.end()) {
    if (buckets_.size() >= limits_.networks) make_room(now);
    found = buckets_.emplace(network, Bucket{limits_.burst, now}).first;
  }
  Bucket& b = found->second;
  const double elapsed = std::chrono::duration<double>(now - b.last).count();
  b.tokens = std::min(limits_.burst, b.tokens + elapsed * limits_.per_second);
  b.last = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return Verdict::Answer;
  }
  return ++b.limited % kSlipEvery == 0 ? Verdict::Slip : Verdict::Drop;
}

// Networks whose bucket has refilled are as good as new: forget them. If a
// crowd of networks is still busy, forget a quarter of the table anyway (each
// only gets a fresh burst), so the scan happens once per many newcomers.
void ResponseRateLimit::make_room(Clock::time_point now) {
  const auto refill = std::chrono::duration<double>(limits_.burst / limits_.per_second);
  std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.last >= refill; });
  const size_t keep = limits_.networks - limits_.networks / 4;
  while (buckets_.size() > keep) buckets_.erase(buckets_.begin());
}

}  // namespace tavorin::net
