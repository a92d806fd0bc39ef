// ByteQueue: stream bytes in fixed 64 KiB chunks that never move, so ngtcp2 can
// keep pointing at unacknowledged data until it is acknowledged. Freed chunks
// are kept for reuse, so steady streaming allocates nothing.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace tavorin::net {

class ByteQueue {
 public:
  static constexpr size_t kChunk = 64 * 1024;

  // Stream offset of the first byte held, and one past the last.
  uint64_t begin() const { return base_; }
  uint64_t end() const { return base_ + size_; }
  size_t size() const { return size_; }

  void append(const uint8_t* data, size_t n);
  // Copies up to n bytes from the front into `out` and drops them.
  size_t read(uint8_t* out, size_t n);
  // Drops bytes from the front up to stream offset `offset`.
  void drop_until(uint64_t offset);
  void clear() { drop_until(end()); }
  // Up to `max` contiguous pieces of the bytes from stream offset `from`.
  size_t pieces(uint64_t from, ngtcp2_vec* out, size_t max) const;

 private:
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    uint64_t start;  // stream offset of data[0]
    size_t begin;    // first live byte
    size_t end;      // one past the last byte written
  };
  void pop_front();

  std::deque<Chunk> chunks_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
  uint64_t base_ = 0;
  size_t size_ = 0;
};

}  // namespace tavorin::net
