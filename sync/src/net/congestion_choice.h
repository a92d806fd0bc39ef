// Which congestion control a connection uses when its settings leave the
// choice to the path (CongestionControl::kByPath): BBR to another machine on
// the local network, BBR v2 everywhere else.
//
// Measured with sync/bench/congestion.sh (a lossy, delaying proxy) and
// sync/bench/lossy_fetch.sh (a song across two namespaces with random
// drops): on a local link, at a sub-millisecond round trip, BBR keeps 60 to
// 70 % of its lossless rate at 1 % loss and 35 to 45 % at 10 %, where BBR v2
// and CUBIC keep 20 % and under 10 %: both shrink the window on loss until
// losses are found only by probe timeouts. Lossless, the two BBRs are alike
// there. With 50 to 200 ms added, BBR v2 keeps two to six times what BBR
// does under loss. On loopback nothing is lost at random and BBR's larger
// window costs a quarter of the throughput, so loopback stays on BBR v2.
// Loss on a relayed path is the relay's TCP's business.
#pragma once

#include <span>

#include "net/peer_address.h"
#include "net/quic/quic_settings.h"

namespace tavorin::net {

// `settings` with the controller fixed for a connection whose direct
// addresses are `direct` (none for a connection heard through the relay).
QuicSettings settings_for_path(const QuicSettings& settings, std::span<const IpAddr> direct);

}  // namespace tavorin::net
