/*
 * Turns a remote's published addresses into the short, ranked list a dial works through.
 */
#include "net/dial_candidates.h"

#include <algorithm>

#include "net/address_reach.h"

namespace tavorin::net {

std::vector<IpAddr> dial_candidates(const std::vector<IpAddr>& published, bool dual_stack) {
  std::vector<std::pair<Reach, IpAddr>> ranked;
  for (const auto& given : published) {
    // Unmapping comes before ranking and comparing, so a mapped address and its plain IPv4 form
    // with the same port count as one, and the mapped form is usable without dual_stack.
    const IpAddr addr = unmapped(given);
    const Reach reach = reach_of(addr, dual_stack);
    if (reach == Reach::Unusable) continue;
    if (std::any_of(ranked.begin(), ranked.end(), [&](const auto& r) { return r.second == addr; })) continue;
    ranked.emplace_back(reach, addr);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<IpAddr> out;
  // The cut follows the sort, so a global address listed last still gets a place.
  for (size_t i = 0; i < ranked.size() && out.size() < kMaxDialAddresses; ++i) out.push_back(ranked[i].second);
  return out;
}

}  // namespace tavorin::net
