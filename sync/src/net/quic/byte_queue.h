// ByteQueue: stream bytes in fixed 64 KiB chunks that never move, so ngtcp2 can
// keep pointing at unacknowledged data until it is acknowledged. A few freed
// chunks are kept for reuse, so steady streaming allocates little. A caller's
// own bytes can also be held in place, with a hold on what keeps them alive,
// instead of being copied into chunks. A ChunkAccount, when set, is told of
// every change in the memory the queue holds (live and kept chunks, and the
// caller's bytes it holds), so many queues can share one bound.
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
  // Chunks kept for reuse unless the queue is made with another number:
  // enough to stream without allocating while ACKs keep pace; few enough
  // that an idle stream holds little.
  static constexpr size_t kSpareChunks = 2;

  // Keeps up to `spare_chunks` drained chunks of ours for reuse. A chunk
  // freed to the allocator may go back to the kernel and fault in page by
  // page when the next one is taken, so a queue whose fill swings by more
  // than a few chunks (a receiving stream whose reader writes a file between
  // reads) keeps more.
  explicit ByteQueue(size_t spare_chunks = kSpareChunks) : max_spare_(spare_chunks) {}
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue();

  void set_account(std::shared_ptr<ChunkAccount> account);
  // Memory held: chunks, the kept ones included, and the caller's bytes.
  size_t footprint() const { return held_ + spare_.size() * kChunk; }
  // Bytes that can be appended without taking a new chunk.
  size_t free_capacity() const;
  // Gives back the kept chunks, and the last one when nothing is held.
  void trim();

  // Stream offset of the first byte held, and one past the last.
  uint64_t begin() const { return base_; }
  uint64_t end() const { return base_ + size_; }
  size_t size() const { return size_; }

  void append(const uint8_t* data, size_t n);
  // Holds n of the caller's bytes in place, without copying them; `owner`
  // keeps them alive and unchanged until they are dropped.
  void append_shared(std::shared_ptr<const void> owner, const uint8_t* data, size_t n);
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
    std::unique_ptr<uint8_t[]> data;    // one of ours, kChunk bytes; or
    std::shared_ptr<const void> owner;  // what keeps the caller's bytes alive
    const uint8_t* bytes;               // data.get() or the caller's bytes
    uint64_t start;                     // stream offset of bytes[0]
    size_t begin;                       // first live byte
    size_t end;                         // one past the last byte written
    size_t footprint;                   // kChunk, or the caller's byte count
  };
  void pop_front();
  // A drained chunk goes unless it is our last one, which takes more bytes.
  bool drained(const Chunk& c) const {
    return c.begin == c.end && (c.owner || c.end == kChunk || chunks_.size() > 1);
  }
  void account(size_t before) const {
    if (account_ && before != footprint()) account_->changed(before, footprint());
  }

  std::deque<Chunk> chunks_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
  size_t max_spare_;
  uint64_t base_ = 0;
  size_t size_ = 0;
  size_t held_ = 0;  // footprint of chunks_
  mutable size_t last_piece_ = 0;  // index of the chunk pieces() started in last
  std::shared_ptr<ChunkAccount> account_;
};

}  // namespace tavorin::net
