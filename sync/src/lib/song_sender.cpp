#include "lib/song_sender.h"

#include <memory>
#include <vector>

#include "lib/frame.h"
#include "lib/hashing.h"
#include "lib/send_buffer_pool.h"
#include "port/read_only_file.h"
#include "runtime/blocking.h"

namespace tavorin::sync {

namespace {

struct OpenedSong {
  std::shared_ptr<port::ReadOnlyFile> file;
  std::uint64_t size;
  std::string hash;
};

// Opens the song and takes its hash from `hashes` or, for a file not seen
// in this state before, by reading it once (blocking).
Result<OpenedSong> open_song(const std::string& path, HashCache& hashes) {
  auto file = port::ReadOnlyFile::open(path);
  if (!file) return failure_of(file.error());
  auto stamp = file->stamp();
  if (!stamp) return failure_of(stamp.error());
  std::optional<std::string> hash = hashes.find(path, *stamp);
  if (!hash) {
    Result<std::string> computed = hash_open_file(*file);
    if (!computed) return std::move(computed).error();
    // A file that changed while it was read has no hash worth keeping.
    if (auto after = file->stamp(); after && *after == *stamp) hashes.remember(path, *stamp, *computed);
    hash = std::move(computed).value();
  }
  return OpenedSong{std::make_shared<port::ReadOnlyFile>(std::move(file).value()), stamp->size, std::move(*hash)};
}

// The next piece of the file into `buffer`. Bytes the system holds in
// memory are copied here at once, which costs less than the two thread
// hand-offs of a pool job; a read that would wait for storage goes to the
// blocking pool.
asio::awaitable<Result<std::size_t>> read_piece(std::shared_ptr<port::ReadOnlyFile> file,
                                                std::shared_ptr<std::vector<std::uint8_t>> buffer) {
  Result<std::optional<std::size_t>> cached = from_port(file->read_if_cached(*buffer));
  if (!cached) co_return std::move(cached).error();
  if (*cached) co_return **cached;
  auto reading = [file, buffer] { return from_port(file->read(*buffer)); };
  co_return co_await runtime::run_blocking(std::move(reading));
}

std::uint64_t choose_start(const request::Song& request, const std::string& hash, std::uint64_t size) {
  if (request.hash && *request.hash == hash && request.offset <= size) return request.offset;
  return 0;
}

}  // namespace

asio::awaitable<Result<void>> send_song(ByteWriter& out, std::optional<std::string> path,
                                        const request::Song& request, std::shared_ptr<HashCache> hashes) {
  if (!path) {
    Response missing{response::Missing{}};
    co_return co_await write_frame(out, missing);
  }

  // Named lambdas: GCC 12 mishandles capturing temporaries inside co_await.
  // The file is shared with the pool's jobs, which may outlive this frame
  // only if the task is torn down while one runs.
  auto opening = [p = *path, hashes] { return open_song(p, *hashes); };
  auto opened = co_await runtime::run_blocking(std::move(opening));
  if (!opened) co_return std::move(opened).error();
  auto file = opened->file;

  std::uint64_t start = choose_start(request, opened->hash, opened->size);
  Response song{response::Song{opened->size, opened->hash, start}};
  auto header = co_await write_frame(out, song);
  if (!header) co_return header;
  // Hashing may have read the file: start where the bytes start in any case.
  auto seeking = [file, start] { return from_port(file->seek(start)); };
  auto sought = co_await runtime::run_blocking(std::move(seeking));
  if (!sought) co_return sought;

  // The stream sends from the buffers the file was read into and holds each
  // until it is acknowledged; one it has let go of is read into again.
  auto buffers = SendBufferPool::make(kSongBufferSize);
  for (;;) {
    auto buffer = buffers->take();
    auto got = co_await read_piece(file, buffer);
    if (!got) co_return std::move(got).error();
    if (*got == 0) co_return Result<void>();
    buffer->resize(*got);
    std::shared_ptr<const std::vector<std::uint8_t>> bytes = std::move(buffer);
    auto written = co_await out.write_shared(bytes);
    if (!written) co_return written;
  }
}

}  // namespace tavorin::sync
