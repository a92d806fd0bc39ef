// The two halves of a bidirectional QUIC stream.
//
// Every operation may be awaited from any executor; it runs on the endpoint's
// strand and resumes the caller on its own executor. Operations on one half
// are not to be overlapped (one read or one write at a time). Failures carry
// the connection's close when the connection ended, or the peer's code when it
// reset or stopped the stream.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "net/error.h"

namespace tavorin::net {

struct StreamHandle;

class SendStream {
 public:
  SendStream() = default;
  explicit SendStream(std::shared_ptr<StreamHandle> handle);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  // Dropping a half that was neither finished nor reset resets it (code 0).
  ~SendStream();

  // Completes when every byte is in the stream's send buffer, which is
  // bounded: a writer waits for the peer to read and acknowledge.
  asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data);
  // write_all, then the end of the stream, in one operation: the end is queued
  // with the last bytes and leaves with them, so the peer never holds all of
  // the data without knowing that it is all (a peer that stops reading once
  // it has what it needs then stops nothing).
  asio::awaitable<Result<void>> write_final(std::span<const uint8_t> data);
  // write_all without copying: the stream sends the bytes from `bytes`
  // itself and holds it until the peer has acknowledged them, so it must not
  // change meanwhile (it is const for that reason; one buffer may be written
  // several times). Counted against the send buffer's bounds like a copy.
  asio::awaitable<Result<void>> write_shared(const std::shared_ptr<const std::vector<uint8_t>>& bytes);
  // Ends the stream after what was written. A peer that stopped reading
  // after acknowledging every byte written has it all: that is no failure
  // (stopped() still tells its code).
  asio::awaitable<Result<void>> finish();
  // Abandons the stream; the peer's reads fail with `code`.
  asio::awaitable<Result<void>> reset(uint64_t code);
  // Waits until the peer has everything (nullopt) or has asked us to stop
  // sending (its code, once the stream has closed; 0 while it is unknown).
  asio::awaitable<Result<std::optional<uint64_t>>> stopped();
  int64_t id() const;

 private:
  std::shared_ptr<StreamHandle> handle_;
};

class RecvStream {
 public:
  RecvStream() = default;
  explicit RecvStream(std::shared_ptr<StreamHandle> handle);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  // Dropping a half that was not read to its end asks the peer to stop (code 0).
  ~RecvStream();

  // Reads at least one byte into `out`; 0 means the stream has ended.
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out);
  // Fills `out` completely; the stream ending first is a failure.
  asio::awaitable<Result<void>> read_exact(std::span<uint8_t> out);
  // Reads until the end; more than `limit` bytes is a failure.
  asio::awaitable<Result<std::vector<uint8_t>>> read_to_end(size_t limit);
  // Stops reading; the peer's writes fail with `code`.
  asio::awaitable<Result<void>> stop(uint64_t code);
  int64_t id() const;

 private:
  std::shared_ptr<StreamHandle> handle_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace tavorin::net
