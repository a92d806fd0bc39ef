// An in-memory one-way byte stream: what is written into the pipe can be
// read out of it. Tests run frame readers and writers, handlers and
// requesters over pipes instead of peer connections; two pipes make a
// bidirectional stream.
//
// A pipe is used from one thread at a time: its reader and writer run as
// coroutines on one io_context thread (or one strand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "lib/byte_stream.h"

namespace tavorin::sync {

class MemoryPipe final : public ByteReader, public ByteWriter {
 public:
  // `max_read` caps what one read_some hands out, so that tests can make
  // bytes arrive in small pieces.
  explicit MemoryPipe(asio::any_io_executor executor,
                      std::size_t max_read = std::numeric_limits<std::size_t>::max());

  // Waits until bytes, the end or a failure are there.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  // Never waits: the pipe holds any amount. Fails after finish(), fail() or
  // refuse_writes().
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) override;

  // The writer's end: the reader sees the end of the stream after the bytes
  // written so far.
  void finish();
  // The reader gets Failed with `text` once it has read the bytes written so
  // far.
  void fail(std::string text);
  // Writes fail with `text` from now on, as when the reader has gone away.
  void refuse_writes(std::string text);

  // Bytes written and not yet read.
  std::size_t buffered() const { return bytes_.size() - read_position_; }

 private:
  void wake_reader();

  asio::steady_timer signal_;
  std::size_t max_read_;
  std::vector<std::uint8_t> bytes_;
  std::size_t read_position_ = 0;
  bool finished_ = false;
  std::optional<std::string> failure_;
  std::optional<std::string> write_failure_;
};

}  // namespace tavorin::sync
