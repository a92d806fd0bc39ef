// The byte streams that frames travel on: the receiving and the sending half
// of a peer stream. The endpoint layer's streams are adapted to these; tests
// use the in-memory pipe of memory_stream.h.
//
// Every operation is an Asio coroutine. A failure is Failed carrying the
// stream's own error text, which the frame reader and writer pass on as they
// are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "lib/result.h"

namespace tavorin::sync {

class ByteReader {
 public:
  virtual ~ByteReader() = default;

  // Waits for at least one byte and copies up to buffer.size() bytes into
  // `buffer`, returning how many. 0 means the stream has ended (or `buffer`
  // is empty).
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;

  // Fills `buffer` completely. The stream ending first is a failure ("the
  // stream ended after 2 of 4 bytes"). Streams that can do better natively
  // override it.
  virtual asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buffer);
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;

  // Writes all of `bytes`, or fails.
  virtual asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) = 0;
  // write_all of a buffer the writer may hold on to instead of copying it,
  // until the peer has its bytes, so it must not change meanwhile. Writers
  // that cannot hold it copy it.
  virtual asio::awaitable<Result<void>> write_shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
};

}  // namespace tavorin::sync
