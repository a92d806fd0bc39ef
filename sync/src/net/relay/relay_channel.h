// RelayChannel: the byte stream a relay connection runs over (TCP, or TLS on
// TCP), and frame reading and writing on it. One reader and one writer may use
// a channel at the same time; both run on the channel's executor.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "net/error.h"
#include "net/relay/relay_protocol.h"

namespace tavorin::net::relay {

class RelayChannel {
 public:
  virtual ~RelayChannel() = default;
  virtual asio::awaitable<std::error_code> read_exact(std::span<uint8_t> into) = 0;
  // Waits for bytes, then reads what has come, at least one byte and at most
  // `into.size()`, into `into`; `got` says how many.
  virtual asio::awaitable<std::error_code> read_some(std::span<uint8_t> into, size_t& got) = 0;
  // What has come by now, without waiting: 0 when nothing has (or the
  // channel cannot tell without waiting); a failure shows at the next read.
  virtual size_t read_now(std::span<uint8_t>) { return 0; }
  virtual asio::awaitable<std::error_code> write_all(std::span<const uint8_t> bytes) = 0;
  // Writes as much of `bytes` as the kernel takes at once, without waiting,
  // and says how much that was: 0 when it takes nothing (or the channel
  // cannot write without waiting); a failure shows at the next write. Only
  // while no other write is under way.
  virtual size_t write_now(std::span<const uint8_t>) { return 0; }
  // Writes the pieces in order, as if concatenated. This one copies them into
  // one buffer for write_all; a channel that can hands them to the kernel in
  // one gather write instead.
  virtual asio::awaitable<std::error_code> write_gather(std::span<const std::span<const uint8_t>> pieces);
  // Ends both directions; pending reads and writes complete with an error.
  virtual void close() = 0;
  // Ends the connection with a reset: what the kernel still holds for the
  // peer is dropped at once rather than kept for a peer that does not read.
  virtual void abort() = 0;
  virtual std::string peer_text() const = 0;
};

// A channel straight over a connected TCP socket.
std::unique_ptr<RelayChannel> tcp_channel(asio::ip::tcp::socket socket);

struct Frame {
  FrameType type;
  std::vector<uint8_t> payload;
};

// Reads one frame; a stream error or a bad header fails (the caller then
// drops the connection). With `allow_unknown`, a frame of an unknown type is
// read whole and returned with that type, for the caller to skip.
asio::awaitable<Result<Frame>> read_frame(RelayChannel& channel, bool allow_unknown = false);
// The same in two halves, for a caller that picks the buffer once it knows
// the frame's size: the header, then the whole frame, header included, into
// `frame` (resized, its capacity reused) so that it can be passed on as it is.
asio::awaitable<Result<FrameHeader>> read_header(RelayChannel& channel, bool allow_unknown = false);
asio::awaitable<std::error_code> read_frame_into(RelayChannel& channel, const FrameHeader& header,
                                                 std::vector<uint8_t>& frame);

}  // namespace tavorin::net::relay
