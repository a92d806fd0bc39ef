// ByteQueue: stream bytes in fixed 64 KiB chunks that never move, so ngtcp2 can
// keep pointing at unacknowledged data until it is acknowledged. A few freed
// chunks are kept for reuse, so steady streaming allocates little. A
// ChunkAccount, when set, is told of every change in the memory the queue
// holds (live and kept chunks), so many queues can share one bound.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace tavorin::net {

class ChunkAccount {
 public:
  virtual ~ChunkAccount() = default;
  // The queue's footprint went from `before` to `after` bytes.
  virtual void changed(size_t before, size_t after) = 0;
};

class ByteQueue {
 public:
  static constexpr size_t kChunk = 64 * 1024;

  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue();

  void set_account(std::shared_ptr<ChunkAccount> account);
  // Memory held in chunks, the kept ones included.
  size_t footprint() const { return (chunks_.size() + spare_.size()) * kChunk; }
  // Bytes that can be appended without taking a new chunk.
  size_t free_capacity() const;
  // Gives back the kept chunks, and the last one when nothing is held.
  void trim();

  // Stream offset of the first byte held, and one past the last.
  uint64_t begin() const { return base_; }
  uint64_t end() const { return base_ + size_; }
  size_t size() const { return size_; }

  void append(const uint8_t* data, size_t n);
  // Copies up to n bytes from the front into `out` and drops them.
  size_t read(uint8_t* out, size_t n);
  // Puts n bytes back in front of what is held (a reader's that it did not
  // take). Copies everything held once: for rare use.
  void unread(const uint8_t* data, size_t n);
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
  void account(size_t before) const {
    if (account_ && before != footprint()) account_->changed(before, footprint());
  }

  std::deque<Chunk> chunks_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
  uint64_t base_ = 0;
  size_t size_ = 0;
  std::shared_ptr<ChunkAccount> account_;
};

}  // namespace tavorin::net
