/*
 * Settles the congestion controller when the settings leave it to the path, and passes every other
 * setting through unchanged.
 */
#include "net/congestion_choice.h"

#include <algorithm>

#include "net/address_reach.h"

namespace tavorin::net {

QuicSettings settings_for_path(const QuicSettings& settings, std::span<const IpAddr> direct) {
  QuicSettings chosen = settings;
  if (chosen.congestion_control != CongestionControl::kByPath) return chosen;
  // all_of is true of an empty range, so without the first test a relayed connection would count
  // as local.
  const bool local = !direct.empty() && std::all_of(direct.begin(), direct.end(), on_local_network);
  chosen.congestion_control = local ? CongestionControl::kBbr : CongestionControl::kBbr2;
  return chosen;
}

}  // namespace tavorin::net
