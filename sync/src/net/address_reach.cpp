/*
 * Sorts addresses into reach classes by their leading bytes, special cases first. reach_of passes
 * IPv4 on to reach_of_v4 and judges IPv6 itself, while on_local_network narrows the class to a yes
 * or no. reach_of does not unmap: a v4-mapped address has to go through unmapped first to be
 * judged as the IPv4 address it stands for.
 */
#include "net/address_reach.h"

namespace tavorin::net {
namespace {

bool in_shared_carrier_range(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  // The mask keeps the top two bits of the second byte, so 64 to 127 match: 127 & 0xc0 is 64, but
  // 128 & 0xc0 is 128.
  return b[0] == 100 && (b[1] & 0xc0) == 64;
}

Reach reach_of_v4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (a.is_unspecified() || a.is_multicast() || b[0] == 0 || b[0] >= 240) return Reach::Unusable;
  if (a.is_loopback()) return Reach::Loopback;
  if (b[0] == 169 && b[1] == 254) return Reach::LinkLocal;
  const bool is_private = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
                          in_shared_carrier_range(a);
  return is_private ? Reach::Private : Reach::Global;
}

}  // namespace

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

IpAddr unmapped(const IpAddr& addr) {
  if (addr.address().is_v6() && addr.address().to_v6().is_v4_mapped())
    return IpAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, addr.address().to_v6()), addr.port());
  return addr;
}

bool on_local_network(const IpAddr& addr) {
  const IpAddr a = unmapped(addr);
  switch (reach_of(a)) {
    case Reach::LinkLocal:
      return true;
    case Reach::Private:
      return !(a.address().is_v4() && in_shared_carrier_range(a.address().to_v4()));
    case Reach::Global:
    case Reach::Loopback:
    case Reach::Unusable:
      break;
  }
  return false;
}

}  // namespace tavorin::net
