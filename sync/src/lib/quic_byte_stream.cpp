#include "lib/quic_byte_stream.h"

namespace tavorin::sync {

asio::awaitable<Result<std::size_t>> QuicByteReader::read_some(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  auto read = co_await stream_.read_some(buffer);
  if (!read.ok()) co_return failure_of(read.error());
  co_return *read;
}

asio::awaitable<Result<void>> QuicByteReader::read_exact(std::span<std::uint8_t> buffer) {
  auto read = co_await stream_.read_exact(buffer);
  if (!read.ok()) co_return failure_of(read.error());
  co_return Result<void>();
}

asio::awaitable<Result<void>> QuicByteWriter::write_all(std::span<const std::uint8_t> bytes) {
  auto written = co_await stream_.write_all(bytes);
  if (!written.ok()) co_return failure_of(written.error());
  co_return Result<void>();
}

}  // namespace tavorin::sync
