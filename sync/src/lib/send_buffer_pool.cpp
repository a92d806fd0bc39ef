#include "lib/send_buffer_pool.h"

namespace tavorin::sync {

std::shared_ptr<SendBufferPool> SendBufferPool::make(std::size_t buffer_size) {
  return std::shared_ptr<SendBufferPool>(new SendBufferPool(buffer_size));
}

std::shared_ptr<std::vector<std::uint8_t>> SendBufferPool::take() {
  std::unique_ptr<std::vector<std::uint8_t>> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    } else {
      ++made_;
    }
  }
  if (!buffer) buffer = std::make_unique<std::vector<std::uint8_t>>(buffer_size_);
  buffer->resize(buffer_size_);  // a buffer sent short comes back short
  // The deleter owns the pool, so a buffer still held by a stream after its
  // sender is gone has somewhere to go.
  return {buffer.release(), [pool = shared_from_this()](std::vector<std::uint8_t>* b) { pool->give_back(b); }};
}

std::size_t SendBufferPool::made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

void SendBufferPool::give_back(std::vector<std::uint8_t>* buffer) {
  std::unique_ptr<std::vector<std::uint8_t>> owned(buffer);
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(owned));
}

}  // namespace tavorin::sync
