/*
 * Carries frame reads and writes over to borrowed stream halves, waiting for each operation and
 * turning a stream's error into the sync layer's own through failure_of. stop_soon is the
 * exception: it starts its work detached, so a plain callback that cannot wait may call it.
 */
#include "lib/quic_byte_stream.h"

#include "runtime/join_handle.h"

namespace tavorin::sync {
namespace {

// Takes the operation by value so that the coroutine owns it until it ends. The result is dropped
// because nobody is waiting for it.
asio::awaitable<void> finish_stopping(asio::awaitable<net::Result<void>> stopping) { (void)co_await std::move(stopping); }

}  // namespace

void QuicByteReader::stop_soon() {
  // The operation holds the stream's state itself, so it may run after
  // this reader and its stream half are gone.
  runtime::spawn_detached(finish_stopping(stream_.stop(0)));
}

asio::awaitable<Result<std::size_t>> QuicByteReader::read_some(std::span<std::uint8_t> buffer) {
  // An empty buffer is answered with zero before the stream is touched.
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

asio::awaitable<Result<void>> QuicByteWriter::write_shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  auto written = co_await stream_.write_shared(bytes);
  if (!written.ok()) co_return failure_of(written.error());
  co_return Result<void>();
}

}  // namespace tavorin::sync
