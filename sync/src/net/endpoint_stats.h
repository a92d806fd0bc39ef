// EndpointStats: what an endpoint holds and what it turned away, for tests,
// benchmarks and anyone watching a node under load.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavorin::net {

struct EndpointStats {
  size_t sessions = 0;    // connections of every kind, closing ones included
  size_t half_open = 0;   // incoming connections still in their handshake
  size_t incoming = 0;    // incoming connections in all
  size_t unclaimed = 0;   // handshakes done, not yet accepted
  uint64_t retries = 0;   // Retry packets sent
  uint64_t refused = 0;   // first packets refused (limits) or dropped (dial-only)
  uint64_t evicted = 0;   // half-open or unclaimed connections dropped to make room
  uint64_t datagrams_sent = 0;  // connections' datagrams, one per destination (stateless answers not counted)
  // Memory in streams' send buffers (SendLimits bounds it): now, the most
  // at once, and the most one connection held at once.
  size_t send_buffered = 0;
  size_t send_buffered_peak = 0;
  size_t send_connection_peak = 0;
  // Times the endpoint's timer fired and then had nothing to send: each a
  // wake-up spent only on arming the timer again.
  uint64_t idle_timer_wakes = 0;
};

}  // namespace tavorin::net
