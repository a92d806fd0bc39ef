// QuicSettings: the QUIC transport's limits and timers, as an endpoint's
// configuration gives them to every connection it makes or accepts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tavorin::net {

// kByPath: BBR on a path within the local network, BBR v2 elsewhere
// (net/congestion_choice.h says why).
enum class CongestionControl { kCubic, kBbr, kBbr2, kByPath };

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
  // The longest this side waits before acknowledging: a transport parameter
  // the peer adds to its probe timeout. A small window, as BBR v2 and CUBIC
  // keep on a lossy path, finds its lost tails only by that timeout, so on a
  // short path RFC 9000's 25 ms cost 90 % of the throughput at 10 % loss
  // (sync/bench/congestion.sh); a fast stream reaches ack_threshold first
  // anyway, so 1 ms costs next to nothing.
  std::chrono::microseconds max_ack_delay{1000};
  // The sender's congestion control (sync/bench/congestion.sh compares them
  // over lossy and delayed paths).
  CongestionControl congestion_control = CongestionControl::kByPath;
};

}  // namespace tavorin::net
