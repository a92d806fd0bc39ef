// The file backends against the real file system: what a download's side
// files need (one owner per partial file, no half-written hash file, a
// rename that is flushed with its folder), and files that are not regular
// refused at once.
//
// Four system calls are stood in for, because what they do cannot be seen
// otherwise: read(2), so that a regular file's read can be interrupted as
// some network file systems do, preadv2(2), to have a read of cached bytes
// refused or interrupted, fsync(2), to see what is flushed, and
// sync_file_range(2), to see what write-out is started and how.
#include "port/local_file.h"
#include "port/read_only_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::atomic<int> interrupted_fd{-1};
std::atomic<int> interruptions_left{0};

// preadv2 on this descriptor fails with this error, once.
std::atomic<int> refused_fd{-1};
std::atomic<int> refused_with{0};

std::mutex synced_mutex;
std::vector<std::string> synced_paths;

struct WritebackCall {
  std::string path;
  off64_t offset, count;
  unsigned int flags;
};
std::vector<WritebackCall> writeback_calls;  // under synced_mutex

std::string path_of_fd(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  if (fd == interrupted_fd.load() && interruptions_left.fetch_sub(1) > 0) {
    errno = EINTR;
    return -1;
  }
  return ::syscall(SYS_read, fd, buffer, count);
}

extern "C" ssize_t preadv2(int fd, const struct iovec* pieces, int count, off_t offset, int flags) {
  if (fd == refused_fd.load()) {
    refused_fd = -1;
    errno = refused_with.load();
    return -1;
  }
  // 64-bit: the offset goes whole in the low word.
  return ::syscall(SYS_preadv2, fd, pieces, count, offset, 0, flags);
}

extern "C" int fsync(int fd) {
  {
    std::lock_guard lock(synced_mutex);
    synced_paths.push_back(path_of_fd(fd));
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
  {
    std::lock_guard lock(synced_mutex);
    writeback_calls.push_back({path_of_fd(fd), offset, count, flags});
  }
  return static_cast<int>(::syscall(SYS_sync_file_range, fd, offset, count, flags));
}

namespace tavorin::port {
namespace {

namespace fs = std::filesystem;

class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("tavorin-port-test-" + std::to_string(random()));
    fs::create_directories(dir_);
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // The descriptor this process holds open for `path`, or -1.
  static int fd_of(const std::string& path) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code gone;
      if (fs::read_symlink(entry.path(), gone) == fs::path(path)) return std::stoi(entry.path().filename().string());
    }
    return -1;
  }
  static std::optional<std::string> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

// Starting write-out between writes changes nothing of what the file holds,
// in either mode; it asks for the whole file and never waits for the disk.
TEST_F(LocalFileTest, StartingWritebackLeavesTheContentAsWritten) {
  struct Case {
    const char* name;
    WritableFile::Mode mode;
    std::string expected;
  };
  const Case cases[] = {
      {"append", WritableFile::Mode::Append, "held/first/second"},
      {"empty first", WritableFile::Mode::Empty, "first/second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string partial = path(std::string("song-") + c.name + ".partial");
    write(partial, "held/");
    {
      std::lock_guard lock(synced_mutex);
      writeback_calls.clear();
    }
    auto file = WritableFile::open(partial, c.mode);
    ASSERT_TRUE(file.ok());
    for (std::string piece : {"first/", "second"}) {
      ASSERT_TRUE(file->write_all(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size())).ok());
      file->start_writeback();
    }
    ASSERT_TRUE(file->flush_to_storage_and_close().ok());
    EXPECT_EQ(read_all(partial), c.expected);

    std::lock_guard lock(synced_mutex);
    ASSERT_EQ(writeback_calls.size(), 2u);
    for (const WritebackCall& call : writeback_calls) {
      EXPECT_EQ(call.path, partial);
      EXPECT_EQ(call.offset, 0);
      EXPECT_EQ(call.count, 0);
      EXPECT_EQ(call.flags, unsigned{SYNC_FILE_RANGE_WRITE});
    }
  }
}

// While one owner holds a file's lock nobody else gets it, in this process
// or another; the owner goes on writing, renaming and removing the file by
// its name; once released, the next try gets it.
TEST_F(LocalFileTest, AFileLockHasOneOwnerAtATime) {
  const std::string partial = path("song.flac.partial");
  auto first = FileLock::try_lock(partial);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->created());
  EXPECT_EQ(file_length(partial), std::uint64_t{0});

  auto second = FileLock::try_lock(partial);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  pid_t child = ::fork();
  if (child == 0) {
    auto other = FileLock::try_lock(partial);
    ::_exit(other.ok() && !other->has_value() ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0) << "another process got the lock";

  auto file = WritableFile::open(partial, WritableFile::Mode::Append);
  ASSERT_TRUE(file.ok());
  const std::string bytes = "some bytes";
  ASSERT_TRUE(file->write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())).ok());
  ASSERT_TRUE(file->flush_to_storage_and_close().ok());
  EXPECT_EQ(read_all(partial), bytes);

  first->reset();
  auto again = FileLock::try_lock(partial);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->has_value());
  EXPECT_FALSE((*again)->created());
  EXPECT_EQ(read_all(partial), bytes);
}

TEST_F(LocalFileTest, AFileLockNeedsAPlaceForTheFile) {
  auto missing_folder = FileLock::try_lock(path("no such folder/song.partial"));
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_EQ(missing_folder.error().message, "No such file or directory");
  fs::create_directories(dir_ / "a folder.partial");
  auto folder = FileLock::try_lock(path("a folder.partial"));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message, "Is a directory");
}

TEST_F(LocalFileTest, WhatCanNameAFile) {
  fs::create_directories(dir_ / "songs");
  write(path("songs/a.flac"), "a");
  struct Case {
    std::string path;
    bool names_a_file;
  };
  const Case cases[] = {
      {"", false},
      {"songs/", false},
      {path("songs"), false},
      {path("songs/."), false},
      {path("songs/.."), false},
      {"/", false},
      {".", false},
      {path("songs/a.flac"), true},
      {path("songs/new.flac"), true},
      {path("no such folder/new.flac"), true},
      {"relative.flac", true},
      {path("songs/.hidden"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(could_name_a_file(c.path), c.names_a_file) << '"' << c.path << '"';
}

// A hash file whose writing fails is removed, not left holding part of the
// text. The file system runs out of room here the way a full disk does to a
// writer: after the first bytes (a file size limit, with its signal ignored).
TEST_F(LocalFileTest, AFailedReplacementLeavesNoFileBehind) {
  const std::string hash = path("song.flac.partial.hash");
  write(hash, "an older hash");
  struct rlimit previous;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  auto previous_signal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = previous;
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<void> replaced = replace_file_content(hash, std::string(64, 'a'));
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, previous_signal);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message, "File too large");
  EXPECT_FALSE(fs::exists(hash));

  ASSERT_TRUE(replace_file_content(hash, "text").ok());
  EXPECT_EQ(read_all(hash), "text");
}

// The rename is flushed with the folder that holds the new name.
TEST_F(LocalFileTest, ARenameIsFlushedWithItsFolder) {
  fs::create_directories(dir_ / "songs");
  write(path("songs/a.partial"), "a song");
  write(path("songs/a.flac"), "an older copy");
  {
    std::lock_guard lock(synced_mutex);
    synced_paths.clear();
  }
  ASSERT_TRUE(rename_replacing(path("songs/a.partial"), path("songs/a.flac")).ok());
  EXPECT_EQ(read_all(path("songs/a.flac")), "a song");
  std::lock_guard lock(synced_mutex);
  EXPECT_EQ(synced_paths, std::vector<std::string>{path("songs")});
}

// A named pipe, a device or a folder is refused at once, never waited on.
TEST_F(LocalFileTest, OnlyRegularFilesAreOpened) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& name : {fifo, std::string("/dev/zero"), dir_.string()}) {
    auto opening = std::async(std::launch::async, [&] { return ReadOnlyFile::open(name); });
    if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Let the stuck open go before failing.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      FAIL() << name << " was waited on";
    }
    auto opened = opening.get();
    ASSERT_FALSE(opened.ok()) << name;
    EXPECT_EQ(opened.error().message, "not a regular file") << name;
    EXPECT_FALSE(read_small_file(name, 100).has_value()) << name;
  }
  auto writing = WritableFile::open(fifo, WritableFile::Mode::Append);
  EXPECT_FALSE(writing.ok());
}

// A read the system reports as interrupted is tried again.
TEST_F(LocalFileTest, InterruptedReadsAreRepeated) {
  write(path("abc"), "abc");
  auto file = ReadOnlyFile::open(path("abc"));
  ASSERT_TRUE(file.ok());
  std::vector<std::uint8_t> bytes(16);
  interruptions_left = 3;
  interrupted_fd = fd_of(path("abc"));
  ASSERT_GE(interrupted_fd.load(), 0);
  auto got = file->read(bytes);
  interrupted_fd = -1;
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, 3u);
  EXPECT_LE(interruptions_left.load(), 0);
}

// A read of cached bytes gives what read() would, moving the position the
// same way; refused (it would wait for the disk, or the file system cannot
// read so) it gives nothing and leaves the position, so that read() goes on
// from there; interrupted, it is tried again.
TEST_F(LocalFileTest, ACachedReadReadsLikeReadOrNotAtAll) {
  struct Case {
    const char* name;
    int error;  // of the first preadv2, 0 for none
    bool read;  // whether bytes come back
  };
  const Case cases[] = {
      {"cached", 0, true},
      {"would wait", EAGAIN, false},
      {"not supported", EOPNOTSUPP, false},
      {"interrupted", EINTR, true},
  };
  write(path("song"), "0123456789");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = ReadOnlyFile::open(path("song"));
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->seek(2).ok());
    std::vector<std::uint8_t> bytes(4);
    refused_with = c.error;
    refused_fd = c.error == 0 ? -1 : fd_of(path("song"));
    auto got = file->read_if_cached(bytes);
    refused_fd = -1;
    ASSERT_TRUE(got.ok()) << got.error().message;
    if (c.read) {
      ASSERT_EQ(*got, std::optional<std::size_t>(4));
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "2345");
    } else {
      EXPECT_EQ(*got, std::nullopt);
    }
    auto next = file->read(bytes);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*next)), c.read ? "6789" : "2345");
  }
}

}  // namespace
}  // namespace tavorin::port
