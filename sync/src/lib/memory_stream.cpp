/*
 * Bytes written are queued in one vector, and a reader that finds nothing to take sleeps on a
 * timer that writes, finish() and fail() cancel; it then looks at the shared state again.
 */
#include "lib/memory_stream.h"

#include <algorithm>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace tavorin::sync {

// A `max_read` of 0 becomes 1, since a read of 0 bytes would look like the end of the stream.
MemoryPipe::MemoryPipe(asio::any_io_executor executor, std::size_t max_read)
    : signal_(std::move(executor), asio::steady_timer::time_point::max()),
      max_read_(std::max<std::size_t>(max_read, 1)) {}

asio::awaitable<Result<std::size_t>> MemoryPipe::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  for (;;) {
    if (buffered() > 0) {
      // With 10 bytes buffered, room for 4 and a cap of 3, this hands out 3.
      std::size_t count = std::min({buffer.size(), buffered(), max_read_});
      auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(read_position_);
      std::copy(first, first + static_cast<std::ptrdiff_t>(count), buffer.begin());
      read_position_ += count;
      // Bytes already read stay in the vector until it is drained; the position must be reset with
      // it, or buffered() would wrap around.
      if (read_position_ == bytes_.size()) {
        bytes_.clear();
        read_position_ = 0;
      }
      co_return count;
    }
    // Checked only once the buffer is empty, so earlier bytes still arrive; a failure wins over
    // finish().
    if (failure_) co_return SyncError::failed(*failure_);
    if (finished_) co_return std::size_t{0};
    // The timer never expires; writers cancel it to wake this reader.
    signal_.expires_at(asio::steady_timer::time_point::max());
    // Takes the cancellation's error, which would otherwise be thrown out of the co_await.
    std::error_code woken;
    co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
}

asio::awaitable<Result<void>> MemoryPipe::write_all(std::span<const std::uint8_t> bytes) {
  if (write_failure_) co_return SyncError::failed(*write_failure_);
  if (finished_ || failure_) co_return SyncError::failed("write to a finished pipe");
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  wake_reader();
  co_return Result<void>{};
}

void MemoryPipe::finish() {
  finished_ = true;
  wake_reader();
}

void MemoryPipe::fail(std::string text) {
  failure_ = std::move(text);
  wake_reader();
}

void MemoryPipe::refuse_writes(std::string text) { write_failure_ = std::move(text); }

void MemoryPipe::wake_reader() { signal_.cancel(); }

}  // namespace tavorin::sync
