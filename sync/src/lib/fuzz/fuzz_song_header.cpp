// A song download fed arbitrary bytes as the sender's answer (the song
// header frame and whatever follows it), in pieces whose size the first
// input byte picks along with what an earlier try left beside the
// destination. Never a crash or a leak, never much more memory held than
// one song chunk and the bytes fed; the partial file never grows past the
// size the header announced, progress never past the total, and the
// destination appears only with the announced size and hash.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "lib/frame.h"
#include "lib/fuzz/heap_budget.h"
#include "lib/fuzz/round_trip_check.h"
#include "lib/hashing.h"
#include "lib/memory_stream.h"
#include "lib/side_files.h"
#include "lib/song_receiver.h"

using namespace tavorin::sync;
namespace fs = std::filesystem;

namespace {

// What an earlier try may have left: the first 100 bytes of a 150-byte song
// (100 'a's, then 50 'b's) under that song's hash, which the seeds answer.
constexpr std::size_t kHeld = 100;
constexpr const char* kHeldSongHash = "7de9bdce9a1b4793c466c5d068491cd323b2b8958a509f708ed2cee1987116f0";

constexpr std::size_t kHeapPerInputByte = 64;
constexpr std::size_t kHeapSlack = kSongChunk + (1 << 20);

// A folder of this process's own, in memory where the system offers it
// (every fetch flushes its files to storage), removed at exit.
class WorkDir {
 public:
  WorkDir() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path_ = base / ("fuzz_song_header_" + std::to_string(::getpid()));
    fs::create_directories(path_);
  }
  ~WorkDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& work_dir() {
  static const WorkDir dir;
  return dir.path();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The sender's side of one stream: the input bytes in pieces, then the end.
class FedStream final : public SongStream {
 public:
  FedStream(asio::any_io_executor executor, std::span<const uint8_t> answer, std::size_t piece)
      : from_sender_(executor, piece), to_sender_(executor), answer_(answer) {}

  asio::awaitable<void> feed() {
    (void)co_await from_sender_.write_all(answer_);
    from_sender_.finish();
  }
  ByteReader& reader() override { return from_sender_; }
  ByteWriter& writer() override { return to_sender_; }
  asio::awaitable<Result<void>> finish() override { co_return Result<void>{}; }
  SyncError explain_failure(SyncError failure) override { return failure; }

 private:
  MemoryPipe from_sender_, to_sender_;
  std::span<const uint8_t> answer_;
};

class FedPeer final : public SongPeer {
 public:
  FedPeer(asio::any_io_executor executor, std::span<const uint8_t> answer, std::size_t piece)
      : executor_(executor), answer_(answer), piece_(piece) {}

  asio::awaitable<Result<std::unique_ptr<SongStream>>> open_stream() override {
    auto stream = std::make_unique<FedStream>(executor_, answer_, piece_);
    co_await stream->feed();
    co_return std::unique_ptr<SongStream>(std::move(stream));
  }

 private:
  asio::any_io_executor executor_;
  std::span<const uint8_t> answer_;
  std::size_t piece_;
};

// Named coroutines: GCC 12 can give coroutine lambdas clashing symbols.
asio::awaitable<void> read_header(MemoryPipe& pipe, std::span<const uint8_t> answer,
                                  std::optional<response::Song>& song) {
  (void)co_await pipe.write_all(answer);
  pipe.finish();
  Result<Response> header = co_await read_frame<Response>(pipe);
  if (header) {
    if (auto* found = std::get_if<response::Song>(&*header)) song = *found;
  }
}

asio::awaitable<void> fetch(SongPeer& peer, std::string dest, ProgressReport progress,
                            std::optional<Result<void>>& fetched) {
  fetched.emplace(co_await fetch_song_file(peer, "s", std::move(dest), std::move(progress)));
}

// The song header the input starts with, as the receiver would read it.
std::optional<response::Song> announced(std::span<const uint8_t> answer) {
  asio::io_context io;
  MemoryPipe pipe(io.get_executor());
  std::optional<response::Song> song;
  asio::co_spawn(io, read_header(pipe, answer, song), asio::detached);
  io.run();
  return song;
}

void leave_side_files(uint8_t choice, const SideFiles& files) {
  fs::remove(files.partial);
  fs::remove(files.hash);
  if (choice == 0) return;
  write_file(files.partial, std::string(kHeld, 'a'));
  write_file(files.hash, choice == 1 ? kHeldSongHash : "not a hash");
}

std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code missing;
  auto size = fs::file_size(path, missing);
  return missing ? 0 : size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Every piece of song costs a write on the blocking pool: pieces of a few
  // bytes would make each input slow (the frame reader's own target feeds
  // single bytes).
  constexpr std::size_t kPieces[] = {7, 64, 512, 4096};
  const uint8_t choice = data[0] % 3;
  const std::size_t piece = kPieces[(data[0] / 3) % 4];
  const std::span<const uint8_t> answer(data + 1, size - 1);
  const std::string dest = (work_dir() / "song.flac").string();
  const SideFiles files = SideFiles::beside(dest);
  fs::remove(dest);
  leave_side_files(choice, files);
  const std::optional<response::Song> header = announced(answer);

  const fuzzing::HeapWatch watch;
  std::uintmax_t partial_peak = 0;
  std::optional<Result<void>> fetched;
  {
    asio::io_context io;
    FedPeer peer(io.get_executor(), answer, piece);
    auto progress = [&](uint64_t received, uint64_t total) {
      if (received > total) fuzzing::fail("progress past the total", std::to_string(received));
      partial_peak = std::max(partial_peak, size_or_zero(files.partial));
    };
    asio::co_spawn(io, fetch(peer, dest, progress, fetched), asio::detached);
    io.run();
  }
  fuzzing::check_heap_budget(watch, kHeapSlack + kHeapPerInputByte * size, "receiving a song");

  if (!fetched) fuzzing::fail("the fetch did not finish", "");
  if (header && partial_peak > header->size) {
    fuzzing::fail("the partial file grew past the announced size", std::to_string(partial_peak));
  }
  if (fetched->ok()) {
    if (!header) fuzzing::fail("a song fetched without a song header", "");
    auto hash = hash_file(dest);
    if (!hash || *hash != header->hash || size_or_zero(dest) != header->size) {
      fuzzing::fail("the destination is not the announced song", header->hash);
    }
  }
  return 0;
}
