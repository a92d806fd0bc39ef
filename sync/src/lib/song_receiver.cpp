#include "lib/song_receiver.h"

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

// The sender's answer as a song header, or the fetch's error for any other
// answer.
Result<response::Song> song_header(Response answer) {
  if (std::holds_alternative<response::Missing>(answer)) return SyncError::not_found();
  auto* song = std::get_if<response::Song>(&answer);
  if (song == nullptr) return SyncError::failed("an answer that isn't a song");
  return std::move(*song);
}

// Copies the stream into `file` until it ends, reporting each chunk.
asio::awaitable<Result<std::uint64_t>> copy_stream(ByteReader& bytes, port::WritableFile& file, std::uint64_t received,
                                                   std::uint64_t total, const ProgressReport& progress) {
  std::vector<std::uint8_t> buffer(kSongChunk);
  for (;;) {
    Result<std::size_t> got = co_await bytes.read_some(buffer);
    if (!got) co_return std::move(got).error();
    if (*got == 0) co_return received;
    auto chunk = std::span<const std::uint8_t>(buffer.data(), *got);
    Result<void> written = co_await run_blocking([&file, chunk] { return from_port(file.write_all(chunk)); });
    if (!written) co_return std::move(written).error();
    received += *got;
    progress(received, total);
  }
}

}  // namespace

asio::awaitable<Result<void>> fetch_song_file(SongPeer& peer, std::string song_id, std::string dest,
                                              ProgressReport progress) {
  const SideFiles files = SideFiles::beside(dest);
  ResumePoint resume = co_await run_blocking([&files] { return find_resume_point(files); });

  Result<std::unique_ptr<SongStream>> stream = co_await peer.open_stream();
  if (!stream) co_return std::move(stream).error();
  SongStream& song_stream = **stream;

  Request request = request::Song{std::move(song_id), resume.offset, std::move(resume.hash)};
  if (Result<void> sent = co_await write_frame(song_stream.writer(), request); !sent) co_return sent;
  if (Result<void> finished = co_await song_stream.finish(); !finished) co_return finished;

  Result<Response> answer = co_await read_frame<Response>(song_stream.reader());
  if (!answer) {
    SyncError read_error = std::move(answer).error();
    SyncError explained = co_await peer.explain_read_failure(std::move(read_error));
    co_return explained;
  }
  Result<response::Song> header = song_header(std::move(*answer));
  if (!header) co_return std::move(header).error();
  co_return co_await receive_song_bytes(*header, song_stream.reader(), dest, progress);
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
  Result<std::uint64_t> received = co_await copy_stream(bytes, *file, header.offset, header.size, progress);
  if (!received) co_return std::move(received).error();
  Result<void> flushed = co_await run_blocking([&] { return from_port(file->flush_to_storage_and_close()); });
  if (!flushed) co_return flushed;
  if (*received != header.size) co_return SyncError::failed("the song stopped arriving partway");

  Result<std::string> hash = co_await run_blocking([&] { return hash_file(files.partial); });
  if (!hash) co_return std::move(hash).error();
  if (*hash != header.hash) {
    co_await run_blocking([&] {
      port::remove_file_quietly(files.partial);
      port::remove_file_quietly(files.hash);
    });
    co_return SyncError::failed("the song arrived damaged");
  }

  Result<void> renamed = co_await run_blocking([&] { return from_port(port::rename_replacing(files.partial, dest)); });
  if (!renamed) co_return renamed;
  co_await run_blocking([&] { port::remove_file_quietly(files.hash); });
  co_return Result<void>{};
}

}  // namespace tavorin::sync
