#include "net/dial_candidates.h"

#include <algorithm>

namespace tavorin::net {
namespace {

enum class Reach { Global, Private, LinkLocal, Loopback, Unusable };

Reach reach_of_v4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (a.is_unspecified() || a.is_multicast() || b[0] == 0 || b[0] >= 240) return Reach::Unusable;
  if (a.is_loopback()) return Reach::Loopback;
  if (b[0] == 169 && b[1] == 254) return Reach::LinkLocal;
  const bool is_private = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
                          (b[0] == 100 && (b[1] & 0xc0) == 64);
  return is_private ? Reach::Private : Reach::Global;
}

Reach reach_of(const IpAddr& addr, bool dual_stack) {
  if (addr.port() == 0) return Reach::Unusable;
  const auto a = addr.address();
  if (a.is_v4()) return reach_of_v4(a.to_v4());
  const auto v6 = a.to_v6();
  if (!dual_stack || v6.is_unspecified() || v6.is_multicast()) return Reach::Unusable;
  if (v6.is_loopback()) return Reach::Loopback;
  if (v6.is_link_local()) return Reach::LinkLocal;
  const auto b = v6.to_bytes();
  return (b[0] & 0xfe) == 0xfc ? Reach::Private : Reach::Global;
}

}  // namespace

std::vector<IpAddr> dial_candidates(const std::vector<IpAddr>& published, bool dual_stack) {
  std::vector<std::pair<Reach, IpAddr>> ranked;
  for (auto addr : published) {
    // A v4-mapped address is the IPv4 address it maps.
    if (addr.address().is_v6() && addr.address().to_v6().is_v4_mapped())
      addr = IpAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, addr.address().to_v6()), addr.port());
    const Reach reach = reach_of(addr, dual_stack);
    if (reach == Reach::Unusable) continue;
    if (std::any_of(ranked.begin(), ranked.end(), [&](const auto& r) { return r.second == addr; })) continue;
    ranked.emplace_back(reach, addr);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<IpAddr> out;
  for (size_t i = 0; i < ranked.size() && out.size() < kMaxDialAddresses; ++i) out.push_back(ranked[i].second);
  return out;
}

}  // namespace tavorin::net
