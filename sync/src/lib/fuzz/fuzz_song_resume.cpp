// A sender's song header and bytes against what a download left on disk: the
// partial file and the hash file beside the destination are part of the
// input, and so is everything the sender says (its header frame, the bytes
// after it, an end or a failure). The input is laid out as
//   byte 0     bit 0: a partial file is there; bit 1: a hash file is there;
//              bit 2: the sender's stream fails after its bytes
//   2 bytes    the partial file's length n (big-endian, at most 4096), then
//              n bytes of it
//   1 byte     the hash file's length m, then m bytes of it
//   the rest   what the sender sends: a frame, then the song's bytes
// Whatever the header claims, a fetch that succeeds has put exactly the
// announced size and hash at the destination and cleared the side files, and
// one that fails has put nothing there.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "lib/frame.h"
#include "lib/fuzz/round_trip_check.h"
#include "lib/hashing.h"
#include "lib/memory_stream.h"
#include "lib/song_receiver.h"

using namespace tavorin::sync;
namespace fs = std::filesystem;

namespace {

struct Input {
  bool partial = false, hash = false, fails = false;
  std::string partial_bytes, hash_text;
  std::vector<uint8_t> sender;
};

std::optional<Input> split(const uint8_t* data, size_t size) {
  if (size < 4) return std::nullopt;
  Input in;
  in.partial = data[0] & 1;
  in.hash = data[0] & 2;
  in.fails = data[0] & 4;
  size_t n = std::min<size_t>((size_t{data[1]} << 8 | data[2]), 4096);
  size_t at = 3;
  n = std::min(n, size - at);
  in.partial_bytes.assign(reinterpret_cast<const char*>(data + at), n);
  at += n;
  if (at >= size) return in;
  const size_t announced = data[at++];
  size_t m = std::min(announced, size - at);
  in.hash_text.assign(reinterpret_cast<const char*>(data + at), m);
  at += m;
  in.sender.assign(data + at, data + size);
  return in;
}

// The sender: it reads the request and answers with the input's bytes.
class ScriptedPeer final : public SongPeer {
 public:
  ScriptedPeer(asio::io_context& io, const Input& in) : io_(io), in_(in) {}

  asio::awaitable<Result<std::unique_ptr<SongStream>>> open_stream() override {
    auto stream = std::make_unique<Pipes>(io_.get_executor());
    asio::co_spawn(io_, answer(stream->to_sender, stream->to_receiver, in_.sender, in_.fails), asio::detached);
    co_return std::unique_ptr<SongStream>(std::move(stream));
  }

 private:
  struct Pipes final : SongStream {
    explicit Pipes(asio::any_io_executor ex)
        : to_sender(std::make_shared<MemoryPipe>(ex)), to_receiver(std::make_shared<MemoryPipe>(ex, 1000)) {}
    ~Pipes() override { to_sender->finish(); }
    ByteReader& reader() override { return *to_receiver; }
    ByteWriter& writer() override { return *to_sender; }
    asio::awaitable<Result<void>> finish() override {
      to_sender->finish();
      co_return Result<void>{};
    }
    SyncError explain_failure(SyncError failure) override { return failure; }
    std::shared_ptr<MemoryPipe> to_sender, to_receiver;
  };

  static asio::awaitable<void> answer(std::shared_ptr<MemoryPipe> in, std::shared_ptr<MemoryPipe> out,
                                      std::vector<uint8_t> bytes, bool fails) {
    (void)co_await read_frame<Request>(*in);
    (void)co_await out->write_all(bytes);
    if (fails) out->fail("the stream was reset");
    else out->finish();
  }

  asio::io_context& io_;
  const Input& in_;
};

// The header the sender's bytes start with, if they start with a song header.
std::optional<response::Song> header_of(const std::vector<uint8_t>& sender) {
  asio::io_context io;
  MemoryPipe pipe(io.get_executor());
  std::optional<response::Song> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await pipe.write_all(sender);
        pipe.finish();
        auto frame = co_await read_frame<Response>(pipe);
        if (frame)
          if (auto* song = std::get_if<response::Song>(&*frame)) out = *song;
      },
      asio::detached);
  io.run();
  return out;
}

void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

asio::awaitable<void> fetch_into(SongPeer& peer, std::string dest, std::optional<Result<void>>& result) {
  result.emplace(co_await fetch_song_file(peer, "s", dest, [](std::uint64_t, std::uint64_t) {}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = [] {
    // In memory where there is such a file system: every fetch syncs its file.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto d = base / ("fuzz_song_resume_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  static const bool cleaned_at_exit = [] {
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    });
    return true;
  }();
  (void)cleaned_at_exit;
  auto in = split(data, size);
  if (!in) return 0;
  const std::string dest = (dir / "song").string();
  const SideFiles files = SideFiles::beside(dest);
  for (const auto& p : {dest, files.partial, files.hash}) fs::remove(p);
  if (in->partial) write(files.partial, in->partial_bytes);
  if (in->hash) write(files.hash, in->hash_text);

  asio::io_context io;
  ScriptedPeer peer(io, *in);
  std::optional<Result<void>> result;
  asio::co_spawn(io, fetch_into(peer, dest, result), asio::detached);
  io.run();
  if (!result) fuzzing::fail("the fetch did not finish", "");

  if (result->ok()) {
    auto header = header_of(in->sender);
    if (!header) fuzzing::fail("a fetch succeeded without a song header", "");
    if (fs::file_size(dest) != header->size) fuzzing::fail("the destination has another size than announced", "");
    auto hash = hash_file(dest);
    if (!hash || *hash != header->hash) fuzzing::fail("the destination has another hash than announced", "");
    if (fs::exists(files.hash) || fs::exists(files.partial)) fuzzing::fail("side files left after success", "");
  } else if (fs::exists(dest)) {
    fuzzing::fail("a failed fetch left a destination", result->error().display());
  }
  return 0;
}
