#include "lib/song_sender.h"

#include <memory>
#include <vector>

#include "lib/frame.h"
#include "lib/hashing.h"
#include "port/read_only_file.h"
#include "runtime/blocking.h"

namespace tavorin::sync {

namespace {

struct OpenedSong {
  port::ReadOnlyFile file;
  std::uint64_t size;
};

Result<OpenedSong> open_song(const std::string& path) {
  auto file = port::ReadOnlyFile::open(path);
  if (!file) return failure_of(file.error());
  auto size = file->size();
  if (!size) return failure_of(size.error());
  return OpenedSong{std::move(file).value(), *size};
}

std::uint64_t choose_start(const request::Song& request, const std::string& hash, std::uint64_t size) {
  if (request.hash && *request.hash == hash && request.offset <= size) return request.offset;
  return 0;
}

}  // namespace

asio::awaitable<Result<void>> send_song(ByteWriter& out, std::optional<std::string> path,
                                        const request::Song& request) {
  if (!path) {
    Response missing{response::Missing{}};
    co_return co_await write_frame(out, missing);
  }

  // Named lambdas: GCC 12 mishandles capturing temporaries inside co_await.
  auto hashing = [p = *path] { return hash_file(p); };
  auto hash = co_await runtime::run_blocking(std::move(hashing));
  if (!hash) co_return std::move(hash).error();
  auto opening = [p = *path] { return open_song(p); };
  auto opened = co_await runtime::run_blocking(std::move(opening));
  if (!opened) co_return std::move(opened).error();
  // Shared with the pool's jobs, which may outlive this frame only if the
  // task is torn down while one runs.
  auto file = std::make_shared<port::ReadOnlyFile>(std::move(opened->file));

  std::uint64_t start = choose_start(request, *hash, opened->size);
  Response song{response::Song{opened->size, *hash, start}};
  auto header = co_await write_frame(out, song);
  if (!header) co_return header;
  if (start != 0) {
    auto seeking = [file, start] { return from_port(file->seek(start)); };
    auto sought = co_await runtime::run_blocking(std::move(seeking));
    if (!sought) co_return sought;
  }

  auto buffer = std::make_shared<std::vector<std::uint8_t>>(kSongBufferSize);
  for (;;) {
    auto reading = [file, buffer] { return from_port(file->read(*buffer)); };
    auto got = co_await runtime::run_blocking(std::move(reading));
    if (!got) co_return std::move(got).error();
    if (*got == 0) co_return Result<void>();
    auto written = co_await out.write_all(std::span<const std::uint8_t>(buffer->data(), *got));
    if (!written) co_return written;
  }
}

}  // namespace tavorin::sync
