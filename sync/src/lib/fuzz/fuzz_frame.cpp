// The frame reader fed arbitrary bytes as they might arrive on a stream, in
// pieces whose size the first input byte picks: never a crash or a leak, it
// never takes more than one frame off the stream, it never holds much more
// memory than the bytes it was fed (whatever a length prefix announces), and
// a message it reads goes through the frame writer and back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "lib/frame.h"
#include "lib/fuzz/heap_budget.h"
#include "lib/fuzz/round_trip_check.h"
#include "lib/memory_stream.h"

using namespace tavorin::sync;

namespace {

// A JSON document's tree may take several times its text; a frame's body
// before parsing no more than about twice the bytes received.
constexpr std::size_t kHeapPerInputByte = 64;
constexpr std::size_t kHeapSlack = 1 << 20;

std::size_t announced_length(std::span<const uint8_t> bytes) {
  return (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
         (std::size_t{bytes[2]} << 8) | std::size_t{bytes[3]};
}

template <class Message>
void read_one_frame(std::span<const uint8_t> bytes, std::size_t piece) {
  asio::io_context io;
  MemoryPipe in(io.get_executor(), piece);
  MemoryPipe echo(io.get_executor());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await in.write_all(bytes);
        in.finish();
        Result<Message> message = co_await read_frame<Message>(in);
        if (message.ok()) {
          // The reader took exactly the header and the announced body.
          const std::size_t left = bytes.size() - 4 - announced_length(bytes);
          if (in.buffered() != left) fuzzing::fail("the reader took more than its frame", "");
        }
        if (!message.ok()) co_return;

        Result<void> written = co_await write_frame(echo, *message);
        if (!written.ok()) fuzzing::fail("a message that was read cannot be written", written.error().message());
        echo.finish();
        Result<Message> again = co_await read_frame<Message>(echo);
        if (!again.ok()) fuzzing::fail("a written frame does not read back", again.error().message());
        if (!(*again == *message)) fuzzing::fail("the message read back differs", "");
      },
      asio::detached);
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{1} + data[0] % 16;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  const fuzzing::HeapWatch watch;
  read_one_frame<Request>(bytes, piece);
  read_one_frame<Response>(bytes, piece);
  fuzzing::check_heap_budget(watch, kHeapSlack + kHeapPerInputByte * size, "reading a frame");
  return 0;
}
