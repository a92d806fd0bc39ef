/*
 * Allocates, grows, checks and frees buffers on the C heap, so that one free() serves them all.
 * Functions that take a buffer over wrap it in an OwnedBuffer first, so a failed check or
 * allocation still frees it, and release() passes it on. BufferBuilder collects bytes in the same
 * kind of memory and gives that block away as the finished buffer.
 */
#include "binding/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace tavorin::binding {
namespace {

// Capacity 0 never allocates; the data pointer then stays null.
uint8_t* allocate_zeroed(uint64_t size) {
  if (size == 0) return nullptr;
  // Where size_t has 32 bits, the cast below would cut the size down and give a block smaller than
  // its stated capacity.
  if (size > std::numeric_limits<size_t>::max()) throw std::bad_alloc();
  void* memory = std::calloc(static_cast<size_t>(size), 1);
  if (memory == nullptr) throw std::bad_alloc();
  return static_cast<uint8_t*>(memory);
}

}  // namespace

TavorinSyncBuffer allocate_buffer(uint64_t size) { return TavorinSyncBuffer{size, size, allocate_zeroed(size)}; }

TavorinSyncBuffer make_buffer(std::span<const uint8_t> bytes) {
  TavorinSyncBuffer buffer = allocate_buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.data, bytes.data(), bytes.size());
  return buffer;
}

TavorinSyncBuffer make_buffer(std::string_view text) {
  return make_buffer(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TavorinSyncBuffer reserve_buffer(TavorinSyncBuffer buffer, uint64_t additional) {
  OwnedBuffer owned(buffer);
  owned.checked_bytes();
  // Subtracting avoids a sum that wraps: with length 10, at most 2^64 - 11 more bytes can be asked
  // for.
  if (additional > std::numeric_limits<uint64_t>::max() - buffer.length) throw std::bad_alloc();
  uint64_t wanted = buffer.length + additional;
  if (wanted <= buffer.capacity) return owned.release();
  if (wanted > std::numeric_limits<size_t>::max()) throw std::bad_alloc();
  void* grown = std::realloc(buffer.data, static_cast<size_t>(wanted));
  if (grown == nullptr) throw std::bad_alloc();
  // realloc has already disposed of the old block, so owned must let go of it or it would be freed
  // twice. Until that success owned has to keep it, because a failed realloc leaves it allocated.
  owned.release();
  auto* data = static_cast<uint8_t*>(grown);
  // The new tail is zeroed so that no byte the host may see is uninitialised.
  std::memset(data + buffer.capacity, 0, static_cast<size_t>(wanted - buffer.capacity));
  return TavorinSyncBuffer{wanted, buffer.length, data};
}

void BufferBuilder::grow(size_t count) {
  constexpr size_t kFirstCapacity = 256;
  if (count > std::numeric_limits<size_t>::max() / 2 - length_) throw std::bad_alloc();
  // An empty builder asked for 10 bytes gets 256; a full one of 256 gets 512 for 1 more byte and
  // 856 for 600 more.
  const size_t wanted = std::max({length_ + count, capacity_ * 2, kFirstCapacity});
  void* grown = std::realloc(data_, wanted);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = wanted;
}

TavorinSyncBuffer BufferBuilder::release() {
  if (length_ == 0) {
    std::free(std::exchange(data_, nullptr));
    capacity_ = 0;
    return empty_buffer();
  }
  // Shrinking in place keeps the rule that a result's capacity is its length.
  if (length_ < capacity_) {
    // A failed shrink leaves the old block valid, so it is handed out as it is.
    if (void* fitted = std::realloc(data_, length_)) data_ = static_cast<uint8_t*>(fitted);
  }
  TavorinSyncBuffer out{length_, length_, std::exchange(data_, nullptr)};
  length_ = capacity_ = 0;
  return out;
}

void free_buffer(TavorinSyncBuffer buffer) noexcept { std::free(buffer.data); }

void check_buffer(const TavorinSyncBuffer& buffer) {
  if (buffer.data == nullptr) {
    if (buffer.capacity != 0) throw BufferError("null buffer data with nonzero capacity");
    if (buffer.length != 0) throw BufferError("null buffer data with nonzero length");
  } else if (buffer.length > buffer.capacity) {
    throw BufferError("buffer length (" + std::to_string(buffer.length) + ") exceeds its capacity (" +
                      std::to_string(buffer.capacity) + ")");
  }
}

std::vector<uint8_t> take_buffer(TavorinSyncBuffer buffer) {
  OwnedBuffer owned(buffer);
  auto bytes = owned.checked_bytes();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

OwnedBuffer& OwnedBuffer::operator=(OwnedBuffer&& other) noexcept {
  // Without this test a self-move would free the buffer and then take the dangling pointer back.
  if (this != &other) {
    free_buffer(buffer_);
    buffer_ = other.release();
  }
  return *this;
}

std::span<const uint8_t> OwnedBuffer::checked_bytes() const {
  check_buffer(buffer_);
  return std::span<const uint8_t>(buffer_.data, static_cast<size_t>(buffer_.length));
}

TavorinSyncBuffer OwnedBuffer::release() noexcept {
  TavorinSyncBuffer out = buffer_;
  buffer_ = empty_buffer();
  return out;
}

}  // namespace tavorin::binding
