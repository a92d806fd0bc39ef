// FrameReader: the frames arriving on a relay channel, as many per read as
// have come. A busy connection carries dozens of datagram frames per read;
// taking them out of one buffer without a wait (or a coroutine) each is what
// keeps the per-datagram cost of a relay link small.
//
// fill() waits for more bytes; next() then hands out each whole frame
// (header included) as a view into the buffer, valid until the next fill().
// A bad header is reported as soon as its 5 bytes are in, before anything
// of its payload is awaited. The buffer grows from kSmallest while reads
// fill it (a busy sender: fewer, larger reads) up to kLargest, and shrinks
// back after kShrinkAfter reads in a row that used little of it, so an idle
// connection holds little and a busy one does not reallocate all the time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include "net/relay/relay_protocol.h"

namespace tavorin::net::relay {

class RelayChannel;

struct FrameView {
  FrameType type;
  std::span<uint8_t> bytes;  // the whole frame, header included
  std::span<const uint8_t> payload() const { return bytes.subspan(kHeaderSize); }
};

class FrameReader {
 public:
  static constexpr size_t kSmallest = 16 << 10;
  static constexpr size_t kLargest = 256 << 10;
  static constexpr size_t kShrinkAfter = 64;

  // With `allow_unknown`, frames of types this build does not know are
  // handed out too (for the caller to skip).
  explicit FrameReader(RelayChannel& channel, bool allow_unknown = false)
      : channel_(channel), allow_unknown_(allow_unknown) {}

  // Waits for at least one more byte. Frames handed out before are gone.
  asio::awaitable<std::error_code> fill();
  // Adds what has come since, without waiting; false when nothing has.
  // Frames handed out before are gone.
  bool fill_now();

  enum class Next { Frame, NeedMore, Bad };
  // The next whole frame into `out`; NeedMore when the rest has not come.
  Next next(FrameView& out);

  size_t buffer_size() const { return size_; }

 private:
  void make_room();

  RelayChannel& channel_;
  bool allow_unknown_;
  void resize(size_t size);

  std::unique_ptr<uint8_t[]> buffer_;  // not filled with zeros first
  size_t size_ = 0, begin_ = 0, end_ = 0;
  size_t small_reads_ = 0;  // in a row, each under a quarter of the buffer
  size_t wanted_ = 0;     // the size of the frame at begin_, once its header is in
  size_t last_asked_ = 0, last_read_ = 0;  // room the last read had, and what it brought
};

}  // namespace tavorin::net::relay
