// Buffers of the library's allocator, as they cross the C interface.
//
// Every buffer the library hands out comes from make_buffer/allocate_buffer
// (or reserve_buffer) and is released with free_buffer, whoever frees it.
// Taking a buffer back from the host checks its invariants first:
//   1. a null `data` needs `capacity` 0,
//   2. a null `data` needs `length` 0,
//   3. `length` never exceeds `capacity`.
// A broken rule raises BufferError whose message names the rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavorin_sync/tavorin_sync.h"

namespace tavorin::binding {

// A value could not be read back from its bytes. The message is the decoder's
// own text, which reaches the host unchanged inside "Failed to convert arg".
class LiftError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A buffer taken back from the host broke one of the invariants above.
class BufferError : public LiftError {
 public:
  using LiftError::LiftError;
};

// An all-zero buffer: no bytes, null data. Always valid, harmless to free.
constexpr TavorinSyncBuffer empty_buffer() { return TavorinSyncBuffer{0, 0, nullptr}; }

// A new buffer of `size` zero bytes (capacity = length = size). Throws
// std::bad_alloc when the memory cannot be had.
TavorinSyncBuffer allocate_buffer(uint64_t size);

// A new buffer holding a copy of `bytes` (capacity = length = bytes.size()).
TavorinSyncBuffer make_buffer(std::span<const uint8_t> bytes);
TavorinSyncBuffer make_buffer(std::string_view text);

// Takes `buffer` and returns it, possibly moved, with capacity of at least
// length + additional and the same contents. Checks the invariants first; on
// BufferError the buffer is released.
TavorinSyncBuffer reserve_buffer(TavorinSyncBuffer buffer, uint64_t additional);

// Releases a buffer of this allocator. Does not check the invariants: a
// buffer with data is freed whatever its counts say.
void free_buffer(TavorinSyncBuffer buffer) noexcept;

// Bytes appended into memory of this allocator, handed out as a buffer
// without a copy: what an encoding is written into. Grows by doubling.
class BufferBuilder {
 public:
  BufferBuilder() = default;
  BufferBuilder(const BufferBuilder&) = delete;
  BufferBuilder& operator=(const BufferBuilder&) = delete;
  ~BufferBuilder() { std::free(data_); }

  // Room for `count` more bytes at the end, which the caller must fill; the
  // length already counts them. Throws std::bad_alloc.
  uint8_t* extend(size_t count) {
    if (capacity_ - length_ < count) grow(count);
    uint8_t* at = data_ + length_;
    length_ += count;
    return at;
  }
  std::span<const uint8_t> bytes() const { return std::span<const uint8_t>(data_, length_); }
  // Written bytes from `offset` on, to be overwritten.
  uint8_t* written_at(size_t offset) { return data_ + offset; }
  // Room for `total` bytes in all, made now. Throws std::bad_alloc.
  void reserve(size_t total) {
    if (total > capacity_) grow(total - length_);
  }
  // The bytes as a buffer with capacity = length (null data when empty);
  // this builder is then empty.
  TavorinSyncBuffer release();

 private:
  void grow(size_t count);

  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

// Throws BufferError naming the first broken invariant; does not free.
void check_buffer(const TavorinSyncBuffer& buffer);

// Takes a buffer back: checks the invariants, copies its bytes out and frees
// it. The buffer is freed whether or not the check passes.
std::vector<uint8_t> take_buffer(TavorinSyncBuffer buffer);

// Sole owner of a buffer the library has taken over: frees it when it goes
// out of scope unless released. Exports wrap every buffer argument in one at
// entry, so that a call ended early (an argument that does not decode, a
// fault) still consumes all of its buffers.
class OwnedBuffer {
 public:
  OwnedBuffer() : buffer_(empty_buffer()) {}
  explicit OwnedBuffer(TavorinSyncBuffer buffer) : buffer_(buffer) {}
  OwnedBuffer(OwnedBuffer&& other) noexcept : buffer_(other.release()) {}
  OwnedBuffer& operator=(OwnedBuffer&& other) noexcept;
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  ~OwnedBuffer() { free_buffer(buffer_); }

  // Checks the invariants (BufferError) and gives a view of the bytes.
  std::span<const uint8_t> checked_bytes() const;
  // Hands the buffer on; this object is then empty.
  TavorinSyncBuffer release() noexcept;

 private:
  TavorinSyncBuffer buffer_;
};

}  // namespace tavorin::binding
