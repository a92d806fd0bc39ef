// Adapters from the endpoint layer's stream halves to the byte streams that
// frames are read from and written to. A stream failure becomes Failed with
// the endpoint layer's own text.
#pragma once

#include "lib/byte_stream.h"
#include "lib/sync_error.h"
#include "lib/result.h"
#include "net/error.h"
#include "net/stream.h"

namespace tavorin::sync {

// Borrows the receiving half; it must outlive the reader.
class QuicByteReader final : public ByteReader {
 public:
  explicit QuicByteReader(net::RecvStream& stream) : stream_(stream) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buffer) override;
  // Asks the peer to stop sending, without waiting; a read waiting now
  // fails. For giving up on a peer from another thread.
  void stop_soon();

 private:
  net::RecvStream& stream_;
};

// Borrows the sending half; it must outlive the writer.
class QuicByteWriter final : public ByteWriter {
 public:
  explicit QuicByteWriter(net::SendStream& stream) : stream_(stream) {}
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) override;
  asio::awaitable<Result<void>> write_shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes) override;

 private:
  net::SendStream& stream_;
};

}  // namespace tavorin::sync
