/*
 * Default forms of the exact read and the shared write, built on the two operations each stream
 * supplies.
 */
#include "lib/byte_stream.h"

#include <string>

namespace tavorin::sync {

asio::awaitable<Result<void>> ByteReader::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    Result<std::size_t> got = co_await read_some(buffer.subspan(filled));
    if (!got) co_return std::move(got).error();
    // The loop never passes an empty buffer, so 0 can only mean the end.
    if (*got == 0) {
      co_return SyncError::failed("the stream ended after " + std::to_string(filled) + " of " +
                                  std::to_string(buffer.size()) + " bytes");
    }
    filled += *got;
  }
  co_return Result<void>{};
}

// The by-value pointer keeps the bytes alive until write_all completes.
asio::awaitable<Result<void>> ByteWriter::write_shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  const std::span<const std::uint8_t> all(*bytes);
  co_return co_await write_all(all);
}

}  // namespace tavorin::sync
