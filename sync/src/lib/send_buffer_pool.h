// Buffers that a stream sends from without copying them: the stream holds a
// buffer until the peer has acknowledged its bytes, then lets go of it, and
// it comes back here to be filled again. So a song goes out in file-sized
// pieces with no copy into the stream and no allocation per piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tavorin::sync {

class SendBufferPool : public std::enable_shared_from_this<SendBufferPool> {
 public:
  static std::shared_ptr<SendBufferPool> make(std::size_t buffer_size);

  // A buffer of buffer_size bytes that nobody else holds. It returns to the
  // pool when its last holder lets go (from any thread); the pool lives as
  // long as any of its buffers is out.
  std::shared_ptr<std::vector<std::uint8_t>> take();
  // Buffers made so far (those out and those waiting here).
  std::size_t made() const;

 private:
  explicit SendBufferPool(std::size_t buffer_size) : buffer_size_(buffer_size) {}
  void give_back(std::vector<std::uint8_t>* buffer);

  const std::size_t buffer_size_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> free_;
  std::size_t made_ = 0;
};

}  // namespace tavorin::sync
