// The receiving side of a song download over in-memory pipes, against a
// scripted sender: first fetch, resume, a changed file on the sender's side,
// stray side files, early ends, damage, replacement of an existing file, an
// empty song, the answers that are not songs, and the progress cadence.
#include "lib/song_receiver.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/frame.h"
#include "lib/hashing.h"
#include "lib/memory_stream.h"
#include "lib/tests/run_coroutine.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace {
// sync_file_range(2) is stood in for to see when the receiver starts the
// write-out of its partial file: the file's length at each call.
std::mutex writeback_mutex;
std::vector<off_t> writeback_lengths;
}  // namespace

extern "C" int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
  struct stat file;
  if (::fstat(fd, &file) == 0) {
    std::lock_guard lock(writeback_mutex);
    writeback_lengths.push_back(file.st_size);
  }
  return static_cast<int>(::syscall(SYS_sync_file_range, fd, offset, count, flags));
}
#endif

namespace tavorin::sync {

// gtest shows a SyncError that differs by its display text.
void PrintTo(const SyncError& error, std::ostream* out) { *out << error.display(); }

namespace {

namespace fs = std::filesystem;
using testing::run_to_completion;
using Bytes = std::string;

Bytes random_bytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

void write_file(const fs::path& path, const Bytes& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::optional<Bytes> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// How the scripted sender answers. By default it behaves like a real
// sender: it hashes its file and resumes when the request's hash matches.
struct Script {
  Bytes song;
  std::optional<Response> answer_instead;     // a different answer, no bytes
  std::optional<std::size_t> end_after;       // bytes sent before finishing early
  std::optional<std::string> fail_after_end;  // a stream failure instead of an early end
  std::optional<std::size_t> corrupt_at;      // file position of a flipped byte
  bool drop_without_answer = false;
  std::optional<response::Song> header_instead;  // a lying header; the bytes follow from its offset
  std::size_t extra = 0;                          // bytes sent after the song

};

Script plain(Bytes song) {
  Script script;
  script.song = std::move(song);
  return script;
}

class SongReceiverTest : public ::testing::Test, public SongPeer {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("song_receiver_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dest_ = (dir_ / "song.flac").string();
    files_ = SideFiles::beside(dest_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs one fetch against a sender following `script`.
  Result<void> fetch(Script script) {
    script_ = std::move(script);
    write_file(dir_ / "sender_copy", script_.song);
    progress_.clear();
    partial_peak_ = 0;
    request_.reset();
    return run_to_completion(io_, fetch_song_file(*this, "s-1", dest_, [this](std::uint64_t received, std::uint64_t total) {
                               progress_.push_back({received, total});
                               std::error_code unknown;
                               partial_peak_ = std::max<std::uint64_t>(partial_peak_, fs::file_size(files_.partial, unknown));
                             }));
  }

  std::string hash_of(const Bytes& content) {
    write_file(dir_ / "to_hash", content);
    return *hash_file((dir_ / "to_hash").string());
  }

  // Leaves side files as an interrupted try of `song` would have.
  void leave_partial(const Bytes& song, std::size_t held) {
    write_file(files_.partial, song.substr(0, held));
    write_file(files_.hash, hash_of(song));
  }

  bool exists(const std::string& path) const { return fs::exists(path); }

  struct Progress {
    std::uint64_t received, total;
    bool operator==(const Progress&) const = default;
  };

  std::optional<request::Song> request_;
  std::vector<Progress> progress_;
  std::uint64_t partial_peak_ = 0;  // the partial file's largest size at a report
  std::vector<SyncError> explained_;
  fs::path dir_;
  std::string dest_;
  SideFiles files_;

 private:
  // The receiver's end of a stream to the scripted sender. The sender shares
  // the pipes, so it can run to its end after the receiver has gone.
  class PipeStream final : public SongStream {
   public:
    PipeStream(asio::any_io_executor executor, std::vector<SyncError>& explained)
        : to_sender(std::make_shared<MemoryPipe>(executor)),
          to_receiver(std::make_shared<MemoryPipe>(executor)),
          explained(explained) {}
    // A sender still waiting for the request sees the stream end.
    ~PipeStream() override { to_sender->finish(); }
    ByteReader& reader() override { return *to_receiver; }
    ByteWriter& writer() override { return *to_sender; }
    asio::awaitable<Result<void>> finish() override {
      to_sender->finish();
      co_return Result<void>{};
    }
    SyncError explain_failure(SyncError failure) override {
      explained.push_back(failure);
      return failure;
    }
    std::shared_ptr<MemoryPipe> to_sender, to_receiver;
    std::vector<SyncError>& explained;
  };

  asio::awaitable<Result<std::unique_ptr<SongStream>>> open_stream() override {
    auto stream = std::make_unique<PipeStream>(io_.get_executor(), explained_);
    asio::co_spawn(io_, send(stream->to_sender, stream->to_receiver), asio::detached);
    co_return std::unique_ptr<SongStream>(std::move(stream));
  }

  asio::awaitable<void> send(std::shared_ptr<MemoryPipe> in_pipe, std::shared_ptr<MemoryPipe> out_pipe) {
    MemoryPipe& in = *in_pipe;
    MemoryPipe& out = *out_pipe;
    auto request = co_await read_frame<Request>(in);
    if (!request) co_return;
    request_ = std::get<request::Song>(*request);
    if (script_.drop_without_answer) {
      out.fail("stream reset by peer");
      co_return;
    }
    if (script_.answer_instead) {
      Result<void> sent = co_await write_frame(out, *script_.answer_instead);
      if (!sent) co_return;
      out.finish();
      co_return;
    }
    const std::string hash = hash_of(script_.song);
    std::uint64_t start = request_->hash == hash && request_->offset <= script_.song.size() ? request_->offset : 0;
    response::Song header{script_.song.size(), hash, start};
    if (script_.header_instead) {
      header = *script_.header_instead;
      start = std::min<std::uint64_t>(header.offset, script_.song.size());
    }
    Result<void> sent = co_await write_frame(out, Response{header});
    if (!sent) co_return;
    Bytes rest = script_.song.substr(start);
    if (script_.corrupt_at) rest[*script_.corrupt_at - start] ^= 0x01;
    if (script_.end_after) rest.resize(*script_.end_after);
    rest += random_bytes(script_.extra, 99);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    Result<void> written = co_await out.write_all(bytes);
    if (!written) co_return;
    if (script_.fail_after_end) {
      out.fail(*script_.fail_after_end);
    } else {
      out.finish();
    }
  }

  asio::io_context io_;
  Script script_;
};

constexpr std::size_t kSongSize = 3 * kSongChunk + 12'345;

// A first fetch asks from 0 without a hash, reports before the first byte and
// after every chunk of at most 256 KiB, ends at the total, and leaves only
// the destination.
TEST_F(SongReceiverTest, FirstFetchAsksFromTheStartAndLeavesOnlyTheDestination) {
  const Bytes song = random_bytes(kSongSize, 1);
  ASSERT_TRUE(fetch(plain(song)).ok());

  EXPECT_EQ(request_->id, "s-1");
  EXPECT_EQ(request_->offset, 0u);
  EXPECT_EQ(request_->hash, std::nullopt);
  EXPECT_EQ(read_file(dest_), song);
  EXPECT_FALSE(exists(files_.partial));
  EXPECT_FALSE(exists(files_.hash));

  ASSERT_GE(progress_.size(), 2u);
  EXPECT_EQ(progress_.front(), (Progress{0, kSongSize}));
  EXPECT_EQ(progress_.back(), (Progress{kSongSize, kSongSize}));
  std::uint64_t largest = 0;
  for (std::size_t i = 1; i < progress_.size(); ++i) {
    EXPECT_GT(progress_[i].received, progress_[i - 1].received);
    largest = std::max(largest, progress_[i].received - progress_[i - 1].received);
  }
  EXPECT_EQ(largest, kSongChunk);
}

// The bytes left by an interrupted try are asked for with their hash, kept,
// and counted in the first report; the rest is appended.
TEST_F(SongReceiverTest, ResumesFromThePartialFileWithItsHash) {
  const Bytes song = random_bytes(kSongSize, 2);
  const std::size_t held = kSongChunk + 7;
  leave_partial(song, held);

  ASSERT_TRUE(fetch(plain(song)).ok());
  EXPECT_EQ(request_->offset, held);
  EXPECT_EQ(request_->hash, hash_of(song));
  EXPECT_EQ(progress_.front(), (Progress{held, kSongSize}));
  EXPECT_EQ(read_file(dest_), song);
  EXPECT_FALSE(exists(files_.partial));
  EXPECT_FALSE(exists(files_.hash));
}

// A song of several megabytes, resumed off any round offset: every byte
// lands where it belongs, and the write-out of the partial file is started
// each time another 8 MiB of the song is held, while later bytes still
// arrive (not only by the flush at the end).
TEST_F(SongReceiverTest, ALongSongArrivesWholeWhileWrittenOutAsItComes) {
  const Bytes song = random_bytes((17 << 20) + 4'321, 9);
  const std::size_t held = (5 << 20) + 3;
  leave_partial(song, held);
#if defined(__linux__)
  {
    std::lock_guard lock(writeback_mutex);
    writeback_lengths.clear();
  }
#endif

  ASSERT_TRUE(fetch(plain(song)).ok());
  EXPECT_EQ(request_->offset, held);
  EXPECT_EQ(read_file(dest_), song);
  EXPECT_EQ(progress_.back(), (Progress{song.size(), song.size()}));
  EXPECT_FALSE(exists(files_.partial));
#if defined(__linux__)
  std::lock_guard lock(writeback_mutex);
  ASSERT_EQ(writeback_lengths.size(), 2u);  // past 8 and past 16 MiB
  EXPECT_GE(writeback_lengths[0], off_t{8 << 20});
  EXPECT_LT(writeback_lengths[0], off_t{(8 << 20) + kSongChunk});
  EXPECT_GE(writeback_lengths[1], off_t{16 << 20});
  EXPECT_LT(writeback_lengths[1], off_t{(16 << 20) + kSongChunk});
#endif
}

// Side files that do not describe the sender's current file cost a transfer
// from the start, and the partial file is emptied before writing.
TEST_F(SongReceiverTest, StartsOverWhenTheSideFilesDoNotMatchTheSender) {
  struct Case {
    const char* name;
    bool hash_file;          // whether the hash file is there
    bool stale;              // hash of an older version of the song
    const char* hash_bytes;  // hash file content instead, when set
  };
  const Case cases[] = {
      {"sender's file changed", true, true, nullptr},
      {"partial without hash file", false, false, nullptr},
      {"hash file not UTF-8", true, false, "\xff\xfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes old_song = random_bytes(kSongSize, 3);
    const Bytes song = random_bytes(kSongSize + 99, 4);
    write_file(files_.partial, old_song.substr(0, 2 * kSongChunk));
    if (c.hash_file) write_file(files_.hash, c.hash_bytes ? c.hash_bytes : hash_of(c.stale ? old_song : song));

    ASSERT_TRUE(fetch(plain(song)).ok());
    EXPECT_EQ(request_->offset, c.hash_file && !c.hash_bytes ? 2 * kSongChunk : 0u);
    EXPECT_EQ(progress_.front(), (Progress{0, song.size()}));
    EXPECT_EQ(read_file(dest_), song);
    EXPECT_FALSE(exists(files_.partial));
    EXPECT_FALSE(exists(files_.hash));
  }
}

// A stream that ends or fails partway keeps both side files for the next
// try, which then continues where this one stopped.
TEST_F(SongReceiverTest, AnInterruptedStreamKeepsTheSideFilesForTheNextTry) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;
    std::string message;
  };
  const Case cases[] = {
      {"early end", std::nullopt, "the song stopped arriving partway"},
      {"stream failure", "connection lost", "connection lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest_);
    const Bytes song = random_bytes(kSongSize, 5);
    const std::size_t sent = kSongChunk + 1000;
    Script script = plain(song);
    script.end_after = sent;
    script.fail_after_end = c.failure;

    Result<void> result = fetch(script);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), SyncError::failed(c.message));
    EXPECT_FALSE(exists(dest_));
    EXPECT_EQ(read_file(files_.partial), song.substr(0, sent));
    EXPECT_EQ(read_file(files_.hash), hash_of(song));

    ASSERT_TRUE(fetch(plain(song)).ok());
    EXPECT_EQ(request_->offset, sent);
    EXPECT_EQ(read_file(dest_), song);
  }
}

// A flipped byte never takes the destination's name: both side files go,
// an existing destination stays as it was, and the retry starts from 0.
TEST_F(SongReceiverTest, ADamagedSongRemovesBothSideFiles) {
  const Bytes song = random_bytes(kSongSize, 6);
  write_file(dest_, "the old copy");
  Script script = plain(song);
  script.corrupt_at = kSongSize / 2;

  Result<void> result = fetch(script);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), SyncError::failed("the song arrived damaged"));
  EXPECT_FALSE(exists(files_.partial));
  EXPECT_FALSE(exists(files_.hash));
  EXPECT_EQ(read_file(dest_), "the old copy");

  ASSERT_TRUE(fetch(plain(song)).ok());
  EXPECT_EQ(request_->offset, 0u);
  EXPECT_EQ(request_->hash, std::nullopt);
  EXPECT_EQ(read_file(dest_), song);
}

// A damaged resumed transfer is caught the same way: the kept bytes were
// of another file than the header announced.
TEST_F(SongReceiverTest, APartialFileOfAnotherSongUnderTheSameHashIsCaught) {
  const Bytes song = random_bytes(kSongSize, 7);
  write_file(files_.partial, random_bytes(1000, 8));
  write_file(files_.hash, hash_of(song));

  Result<void> result = fetch(plain(song));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), SyncError::failed("the song arrived damaged"));
  EXPECT_FALSE(exists(dest_));
  EXPECT_FALSE(exists(files_.partial));
}

// A sender that sends more than it announced: the partial file never grows
// past the announced size, progress never past the total, and nothing it
// sent is kept.
TEST_F(SongReceiverTest, BytesPastTheAnnouncedSizeEndTheFetchAndAreNeverWritten) {
  struct Case {
    const char* name;
    std::size_t song_size;
    std::size_t held;   // bytes an earlier try left
    std::size_t extra;  // bytes after the song
  };
  const Case cases[] = {
      {"10 bytes announced, 8 MiB more sent", 10, 0, 8 << 20},
      {"one byte more after a resume", kSongSize, kSongChunk + 3, 1},
      {"one byte more after an empty song", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes song = random_bytes(c.song_size, 12);
    if (c.held > 0) leave_partial(song, c.held);
    Script script = plain(song);
    script.extra = c.extra;

    Result<void> result = fetch(script);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), SyncError::failed("that device sent more of the song than it announced"));
    EXPECT_LE(partial_peak_, c.song_size);
    for (const Progress& report : progress_) EXPECT_LE(report.received, report.total);
    EXPECT_FALSE(exists(files_.partial));
    EXPECT_FALSE(exists(files_.hash));
    EXPECT_FALSE(exists(dest_));
  }
}

// A header that does not fit the request is refused before any file is
// touched: the side files an earlier try left stay as they were.
TEST_F(SongReceiverTest, AHeaderThatDoesNotFitTheRequestIsRefused) {
  const Bytes song = random_bytes(1 << 20, 13);
  const std::string hash = hash_of(song);
  const std::string other_hash = hash_of("another song");
  std::string upper = hash;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::uint64_t size = song.size();
  const std::size_t held = 1000;
  const std::string start_not_asked = "a song header that starts where it wasn't asked to";
  const std::string not_a_hash = "a song header whose hash isn't a BLAKE3 hash";
  struct Case {
    const char* name;
    response::Song header;
    std::string error;
  };
  const Case cases[] = {
      {"an offset nobody asked for", {size, hash, 999'999'999}, start_not_asked},
      {"another offset than asked", {size, hash, held + 1}, start_not_asked},
      {"the asked offset under another hash", {size, other_hash, held}, start_not_asked},
      {"the asked offset beyond the size", {held - 1, hash, held}, start_not_asked},
      {"text for a hash", {size, "the hash of the song", 0}, not_a_hash},
      {"upper-case digits", {size, upper, 0}, not_a_hash},
      {"63 digits", {size, hash.substr(1), 0}, not_a_hash},
      {"an empty hash", {size, "", 0}, not_a_hash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leave_partial(song, held);
    Script script = plain(song);
    script.header_instead = c.header;

    Result<void> result = fetch(script);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), SyncError::failed(c.error));
    EXPECT_EQ(read_file(files_.partial), song.substr(0, held));
    EXPECT_EQ(read_file(files_.hash), hash);
    EXPECT_FALSE(exists(dest_));
    EXPECT_TRUE(progress_.empty());
  }
}

TEST_F(SongReceiverTest, AVerifiedSongReplacesAnExistingDestination) {
  const Bytes song = random_bytes(1000, 9);
  write_file(dest_, random_bytes(5000, 10));
  ASSERT_TRUE(fetch(plain(song)).ok());
  EXPECT_EQ(read_file(dest_), song);
}

TEST_F(SongReceiverTest, AnEmptySongGivesAnEmptyDestinationAndOneReport) {
  ASSERT_TRUE(fetch(plain(Bytes())).ok());
  EXPECT_EQ(read_file(dest_), "");
  EXPECT_EQ(progress_, (std::vector<Progress>{{0, 0}}));
  EXPECT_FALSE(exists(files_.hash));
}

// Answers other than a song header end the fetch before any file is touched.
TEST_F(SongReceiverTest, AnswersThatAreNotSongsLeaveTheSideFilesAlone) {
  struct Case {
    const char* name;
    Response answer;
    SyncError error;
  };
  const Case cases[] = {
      {"missing", response::Missing{}, SyncError::not_found()},
      {"details", response::Details{"{}"}, SyncError::failed("an answer that isn't a song")},
      {"catalog", response::Catalog{}, SyncError::failed("an answer that isn't a song")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(files_.partial, "held");
    write_file(files_.hash, "stale hash");
    Script script = plain("whatever");
    script.answer_instead = c.answer;

    Result<void> result = fetch(script);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(read_file(files_.partial), "held");
    EXPECT_EQ(read_file(files_.hash), "stale hash");
    EXPECT_FALSE(exists(dest_));
    EXPECT_TRUE(progress_.empty());
  }
}

// A stream failure is handed to the node's refusal check, whose verdict is
// the result.
TEST_F(SongReceiverTest, AnUnreadableAnswerGoesThroughTheRefusalCheck) {
  Script script = plain("song");
  script.drop_without_answer = true;
  Result<void> result = fetch(script);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), SyncError::failed("stream reset by peer"));
  EXPECT_EQ(explained_, std::vector<SyncError>{SyncError::failed("stream reset by peer")});
  EXPECT_FALSE(exists(files_.hash));
}

// The destination's folder is gone: the failure carries the system's text
// and nothing is left behind.
TEST_F(SongReceiverTest, AFileErrorCarriesTheSystemsText) {
  dest_ = (dir_ / "no_such_folder" / "song.flac").string();
  files_ = SideFiles::beside(dest_);
  Result<void> result = fetch(plain(random_bytes(10, 11)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), SyncError::failed("No such file or directory"));
}

// A destination that names no file is refused before any request goes out,
// and no side file appears anywhere ("" once downloaded into ./.partial,
// "folder/" into a hidden folder/.partial).
TEST_F(SongReceiverTest, ADestinationThatNamesNoFileIsRefusedBeforeAnyByte) {
  fs::create_directories(dir_ / "folder");
  const std::string folder = (dir_ / "folder").string();
  for (const std::string& dest : {std::string(), folder + "/", folder, folder + "/.", folder + "/.."}) {
    SCOPED_TRACE('"' + dest + '"');
    dest_ = dest;
    files_ = SideFiles::beside(dest);
    Result<void> result = fetch(plain(random_bytes(1000, 14)));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), SyncError::failed("a destination that names no file"));
    EXPECT_FALSE(request_.has_value()) << "a request went out";
    EXPECT_FALSE(exists(files_.partial));
    EXPECT_FALSE(exists(files_.hash));
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
}

// The partial file is locked for the fetch, which makes it: a fetch that
// ends before any byte arrived takes it away again.
TEST_F(SongReceiverTest, AFetchThatEndsBeforeAnyByteLeavesNoSideFiles) {
  Script script = plain("whatever");
  script.answer_instead = response::Missing{};
  ASSERT_EQ(fetch(script).error(), SyncError::not_found());
  EXPECT_FALSE(exists(files_.partial));
  EXPECT_FALSE(exists(files_.hash));
}

TEST(ResumePoint, ReadsTheSideFilesAsTheyAre) {
  const fs::path dir = fs::temp_directory_path() / ("resume_point_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const SideFiles files = SideFiles::beside((dir / "a.ogg").string());
  EXPECT_EQ(files.partial, (dir / "a.ogg.partial").string());
  EXPECT_EQ(files.hash, (dir / "a.ogg.partial.hash").string());

  EXPECT_EQ(find_resume_point(files), ResumePoint{});
  write_file(files.hash, "abc\n");
  EXPECT_EQ(find_resume_point(files), (ResumePoint{0, "abc\n"}));  // exactly as read; no partial yet
  write_file(files.partial, "12345");
  EXPECT_EQ(find_resume_point(files), (ResumePoint{5, "abc\n"}));
  write_file(files.hash, Bytes(5000, 'a'));
  EXPECT_EQ(find_resume_point(files), ResumePoint{});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavorin::sync
