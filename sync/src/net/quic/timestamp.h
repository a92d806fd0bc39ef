// Timestamp: the protocol core's notion of time, nanoseconds of the
// endpoint's monotonic clock. The core never reads the clock itself.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavorin::net {

using Timestamp = uint64_t;

inline Timestamp monotonic_now() {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace tavorin::net
