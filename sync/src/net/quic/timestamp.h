// Timestamp: the protocol core's notion of time, nanoseconds of the
// endpoint's monotonic clock. The core never reads the clock itself.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavorin::net {

using Timestamp = uint64_t;

inline Timestamp timestamp_of(std::chrono::steady_clock::time_point at) {
  return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

inline Timestamp monotonic_now() { return timestamp_of(std::chrono::steady_clock::now()); }

}  // namespace tavorin::net
