#include "lib/song_receiver.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "lib/frame.h"
#include "lib/hashing.h"
#include "port/local_file.h"
#include "runtime/blocking.h"

namespace tavorin::sync {
namespace {

using runtime::run_blocking;

constexpr const char* kNotASong = "an answer that isn't a song";
constexpr const char* kNotAHash = "a song header whose hash isn't a BLAKE3 hash";
constexpr const char* kStartNotAsked = "a song header that starts where it wasn't asked to";
constexpr const char* kSentMore = "that device sent more of the song than it announced";
constexpr const char* kNoFileNamed = "a destination that names no file";
constexpr const char* kAnotherDownload = "another download of that destination is running";

// 64 lower-case hexadecimal digits, as a sender writes a BLAKE3 hash.
bool is_hash_text(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The sender's answer as a song header that fits the request, or the
// fetch's error for any other answer. A sender starts at 0 or, when the
// asked hash is still its file's, at the asked offset; any other start would
// put its bytes in the wrong place of the partial file.
Result<response::Song> song_header(Response answer, const request::Song& asked) {
  if (std::holds_alternative<response::Missing>(answer)) return SyncError::not_found();
  auto* song = std::get_if<response::Song>(&answer);
  if (song == nullptr) return SyncError::failed(kNotASong);
  if (!is_hash_text(song->hash)) return SyncError::failed(kNotAHash);
  const bool resumes_as_asked = song->offset == asked.offset && asked.hash == song->hash;
  if ((song->offset != 0 && !resumes_as_asked) || song->offset > song->size) {
    return SyncError::failed(kStartNotAsked);
  }
  return std::move(*song);
}

// While the song arrives, what was written is sent on to storage after every
// run this long, so that the durable flush at the end has little left to
// wait for: without it a song that fits the page cache is written out whole
// by that flush, after the last byte arrived.
constexpr std::uint64_t kWritebackRun = 8 * 1024 * 1024;

struct Copied {
  std::uint64_t received = 0;
  bool past_the_end = false;  // a byte came after the announced size
};

// Copies the stream into `file` until it ends, reporting each chunk. Never
// writes past `total`: once that much is held, only the end may follow.
asio::awaitable<Result<Copied>> copy_stream(ByteReader& bytes, port::WritableFile& file, std::uint64_t received,
                                            std::uint64_t total, const ProgressReport& progress) {
  std::vector<std::uint8_t> buffer(kSongChunk);
  for (;;) {
    const std::uint64_t left = total - received;
    const std::size_t room = left == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(left, kSongChunk));
    Result<std::size_t> got = co_await bytes.read_some(std::span(buffer.data(), room));
    if (!got) co_return std::move(got).error();
    if (*got == 0) co_return Copied{received, false};
    if (left == 0) co_return Copied{received, true};
    auto chunk = std::span<const std::uint8_t>(buffer.data(), *got);
    const bool run_done = (received + *got) / kWritebackRun != received / kWritebackRun;
    auto writing = [&file, chunk, run_done] {
      Result<void> put = from_port(file.write_all(chunk));
      if (put && run_done) file.start_writeback();
      return put;
    };
    Result<void> written = co_await run_blocking(std::move(writing));
    if (!written) co_return std::move(written).error();
    received += *got;
    progress(received, total);
  }
}

// A stream's halves whose failures the stream explains.
class ExplainedReader final : public ByteReader {
 public:
  explicit ExplainedReader(SongStream& stream) : stream_(stream) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    Result<std::size_t> got = co_await stream_.reader().read_some(buffer);
    if (!got) co_return stream_.explain_failure(std::move(got).error());
    co_return got;
  }
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buffer) override {
    Result<void> got = co_await stream_.reader().read_exact(buffer);
    if (!got) co_return stream_.explain_failure(std::move(got).error());
    co_return got;
  }

 private:
  SongStream& stream_;
};

class ExplainedWriter final : public ByteWriter {
 public:
  explicit ExplainedWriter(SongStream& stream) : stream_(stream) {}
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
    Result<void> written = co_await stream_.writer().write_all(bytes);
    if (!written) co_return stream_.explain_failure(std::move(written).error());
    co_return written;
  }

 private:
  SongStream& stream_;
};

asio::awaitable<void> remove_side_files(const SideFiles& files) {
  co_await run_blocking([&] {
    port::remove_file_quietly(files.partial);
    port::remove_file_quietly(files.hash);
  });
}

// The fetch proper, while the partial file is ours.
asio::awaitable<Result<void>> fetch_locked(SongPeer& peer, std::string song_id, const std::string& dest,
                                           const ProgressReport& progress) {
  const SideFiles files = SideFiles::beside(dest);
  ResumePoint resume = co_await run_blocking([&files] { return find_resume_point(files); });

  Result<std::unique_ptr<SongStream>> stream = co_await peer.open_stream();
  if (!stream) co_return std::move(stream).error();
  SongStream& song_stream = **stream;
  ExplainedReader in(song_stream);
  ExplainedWriter out(song_stream);

  const request::Song asked{std::move(song_id), resume.offset, std::move(resume.hash)};
  const Request request = asked;
  if (Result<void> sent = co_await write_frame(out, request); !sent) co_return sent;
  if (Result<void> finished = co_await song_stream.finish(); !finished) {
    co_return song_stream.explain_failure(std::move(finished).error());
  }

  Result<Response> answer = co_await read_frame<Response>(in);
  if (!answer) co_return std::move(answer).error();
  Result<response::Song> header = song_header(std::move(*answer), asked);
  if (!header) co_return std::move(header).error();
  co_return co_await receive_song_bytes(*header, in, dest, progress);
}

// The partial file locked for this fetch, or why not.
Result<port::FileLock> lock_partial(const std::string& dest, const SideFiles& files) {
  if (!port::could_name_a_file(dest)) return SyncError::failed(kNoFileNamed);
  Result<std::optional<port::FileLock>> lock = from_port(port::FileLock::try_lock(files.partial));
  if (!lock) return std::move(lock).error();
  if (!*lock) return SyncError::failed(kAnotherDownload);
  return std::move(**lock);
}

// Unlocks the partial file; one this fetch made and left empty goes too.
void unlock_partial(port::FileLock lock, const SideFiles& files, bool fetched) {
  if (!fetched && lock.created() && port::file_length(files.partial) == std::uint64_t{0}) {
    port::remove_file_quietly(files.partial);
  }
}

}  // namespace

asio::awaitable<Result<void>> fetch_song_file(SongPeer& peer, std::string song_id, std::string dest,
                                              ProgressReport progress) {
  const SideFiles files = SideFiles::beside(dest);
  Result<port::FileLock> lock = co_await run_blocking([&] { return lock_partial(dest, files); });
  if (!lock) co_return std::move(lock).error();
  Result<void> fetched = co_await fetch_locked(peer, std::move(song_id), dest, progress);
  co_await run_blocking([&] { unlock_partial(std::move(*lock), files, fetched.ok()); });
  co_return fetched;
}

asio::awaitable<Result<void>> receive_song_bytes(const response::Song& header, ByteReader& bytes,
                                                 const std::string& dest, const ProgressReport& progress) {
  const SideFiles files = SideFiles::beside(dest);
  // The hash goes down before any byte, so the hash file always names the
  // file whose bytes the partial file is receiving.
  Result<void> recorded = co_await run_blocking([&] { return from_port(port::replace_file_content(files.hash, header.hash)); });
  if (!recorded) co_return recorded;

  const auto mode = header.offset == 0 ? port::WritableFile::Mode::Empty : port::WritableFile::Mode::Append;
  Result<port::WritableFile> file =
      co_await run_blocking([&] { return from_port(port::WritableFile::open(files.partial, mode)); });
  if (!file) co_return std::move(file).error();

  progress(header.offset, header.size);
  Result<Copied> copied = co_await copy_stream(bytes, *file, header.offset, header.size, progress);
  if (!copied) co_return std::move(copied).error();
  if (copied->past_the_end) {
    // A sender that says one thing and does another: nothing it sent is kept.
    { port::WritableFile closing = std::move(*file); }
    co_await remove_side_files(files);
    co_return SyncError::failed(kSentMore);
  }
  Result<void> flushed = co_await run_blocking([&] { return from_port(file->flush_to_storage_and_close()); });
  if (!flushed) co_return flushed;
  if (copied->received != header.size) co_return SyncError::failed("the song stopped arriving partway");

  Result<std::string> hash = co_await run_blocking([&] { return hash_file(files.partial); });
  if (!hash) co_return std::move(hash).error();
  if (*hash != header.hash) {
    co_await remove_side_files(files);
    co_return SyncError::failed("the song arrived damaged");
  }

  Result<void> renamed = co_await run_blocking([&] { return from_port(port::rename_replacing(files.partial, dest)); });
  if (!renamed) co_return renamed;
  co_await run_blocking([&] { port::remove_file_quietly(files.hash); });
  co_return Result<void>{};
}

}  // namespace tavorin::sync
