// QuicSettings: the QUIC transport's limits and timers, as an endpoint's
// configuration gives them to every connection it makes or accepts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tavorin::net {

enum class CongestionControl { kCubic, kBbr2 };

struct QuicSettings {
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keep_alive{10000};
  std::chrono::milliseconds handshake_timeout{20000};
  uint64_t stream_window = 4 << 20;       // initial per-stream receive window
  uint64_t max_stream_window = 8 << 20;   // what ngtcp2 may grow it to for a fast reader
  uint64_t connection_window = 16 << 20;
  uint64_t max_connection_window = 32 << 20;
  uint64_t max_incoming_streams = 256;    // open at once; credit returns as streams end
  size_t send_buffer = 4 << 20;           // per stream, written but not yet acknowledged
  size_t max_udp_payload = 1452;
  // Packets received before an acknowledgement goes out at once; fewer
  // acknowledgements save both sides work on a fast stream.
  size_t ack_threshold = 16;
  // The sender's congestion control (sync/bench/congestion.sh compares them
  // over lossy and delayed paths).
  CongestionControl congestion_control = CongestionControl::kBbr2;
};

}  // namespace tavorin::net
