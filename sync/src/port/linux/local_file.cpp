/*
 * Writes, locks, reads, measures and renames files through Linux system calls, turning failures
 * into results or empty optionals. Paths go through a check for NUL bytes before they reach a
 * system call, since `c_str()` would otherwise name a shorter path. A written file is opened,
 * filled by one or more writes, then flushed and closed in a single step that ends its use;
 * dropping it earlier closes it without a flush. A lock lasts as long as the object that owns its
 * descriptor.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "port/local_file.h"
#include "port/linux/system_file.h"

namespace tavorin::port {

struct WritableFile::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

using system_file::has_nul;
using system_file::nul_path;
using system_file::open_failure;
using system_file::open_regular;
using system_file::os_error;

namespace {

// fsync(2), tried again when a signal interrupts it; 0 or the errno.
int sync_repeating(int fd) {
  // errno is read only after a failed call, so a stale value from earlier never counts as an
  // error.
  int synced;
  do {
    synced = ::fsync(fd);
  } while (synced != 0 && errno == EINTR);
  return synced == 0 ? 0 : errno;
}

// The folder that holds `path`, as open(2) takes it.
std::string folder_of(const std::string& path) {
  // "a/b/c" gives "a/b", "/c" gives "/" and a bare "c" gives ".", so the result is never empty.
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether `fd` is still the file named `path` (not unlinked or replaced
// since it was opened).
bool still_named(int fd, const std::string& path) {
  struct stat opened, named;
  // Device and inode together identify a file, and the open descriptor keeps its inode from being
  // reused, so a match cannot be a newer file.
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

}  // namespace

Result<WritableFile> WritableFile::open(const std::string& path, Mode mode) {
  if (has_nul(path)) return nul_path();
  // Append keeps what is there and puts each write at the current end; the other mode empties the
  // file as soon as it opens.
  int flags = O_WRONLY | O_CREAT | (mode == Mode::Append ? O_APPEND : O_TRUNC);
  int fd = open_regular(path, flags, 0666);
  if (fd < 0) return open_failure(fd);
  return WritableFile(std::unique_ptr<Handle>(new Handle{fd}));
}

Result<void> WritableFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(handle_->fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // write may take only part: if 4096 of 10000 bytes go, the loop carries on with the remaining
    // 5904. After an error, the bytes already taken stay in the file.
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

// Only starts the write-out; it promises no durability, which comes from
// flush_to_storage_and_close.
void WritableFile::start_writeback() {
  // Dirty pages of the whole file that are not under write-out yet; the
  // kernel's write-back errors stay for the final fsync to report.
  (void)::sync_file_range(handle_->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

Result<void> WritableFile::flush_to_storage_and_close() {
  // Giving up the descriptor first keeps the destructor from closing the same number again, when
  // it may already belong to another file.
  int fd = std::exchange(handle_->fd, -1);
  int sync_error = sync_repeating(fd);
  // close may report a write the kernel could not complete (network file systems).
  int closed = ::close(fd);
  if (sync_error != 0) return os_error(sync_error);
  // Linux has released the descriptor even when close reports EINTR, so that is neither retried
  // nor treated as a failure.
  if (closed != 0 && errno != EINTR) return os_error(errno);
  return {};
}

WritableFile::WritableFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
WritableFile::WritableFile(WritableFile&&) noexcept = default;
WritableFile& WritableFile::operator=(WritableFile&&) noexcept = default;
WritableFile::~WritableFile() = default;

struct FileLock::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);  // which releases the lock
  }
};

Result<std::optional<FileLock>> FileLock::try_lock(const std::string& path) {
  if (has_nul(path)) return nul_path();
  // A holder that removes or renames the file releases what we opened; a
  // new file by that name is free again, so look once more.
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool created = true;
    // O_EXCL makes creation and the test for existence one step, so `created` is true only for the
    // caller that made the file.
    int fd = open_regular(path, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd == -1 && errno == EEXIST) {
      created = false;
      fd = open_regular(path, O_RDWR);
    }
    if (fd < 0) return open_failure(fd);
    auto handle = std::unique_ptr<Handle>(new Handle{fd});
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      // Someone else holding the lock is a normal outcome, an empty optional, not an error.
      if (errno == EWOULDBLOCK) return std::optional<FileLock>();
      return os_error(errno);
    }
    // Otherwise `handle` goes out of scope here, closing the stale file and its lock before the
    // next attempt.
    if (still_named(fd, path)) return std::optional<FileLock>(FileLock(std::move(handle), created));
  }
  return SystemError("the file kept changing while it was being locked");
}

FileLock::FileLock(std::unique_ptr<Handle> handle, bool created) : handle_(std::move(handle)), created_(created) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

bool could_name_a_file(const std::string& path) {
  if (path.empty() || path.back() == '/') return false;
  const std::string last = path.substr(path.find_last_of('/') + 1);
  if (last == "." || last == "..") return false;
  struct stat info;
  // A path that stat cannot resolve passes, so a file yet to be created counts; an existing folder
  // does not.
  return has_nul(path) || ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode);
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  if (has_nul(path)) return std::nullopt;
  int fd = open_regular(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string text;
  char piece[4096];
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    // Checked before appending, so `text` never exceeds `limit`. With a limit of 5000, a 5000-byte
    // file passes and a 5001-byte one yields nothing, not a cut-off text.
    if (got < 0 || text.size() + static_cast<std::size_t>(got) > limit) {
      ok = false;
      break;
    }
    if (got == 0) break;
    text.append(piece, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> file_length(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

Result<void> replace_file_content(const std::string& path, const std::string& text) {
  auto file = WritableFile::open(path, WritableFile::Mode::Empty);
  if (!file) return std::move(file).error();
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  Result<void> written = file->write_all(bytes);
  if (written) written = file->flush_to_storage_and_close();
  // Opening already discarded the old content, so a failure here leaves no file rather than a
  // partial one. A failed open returns earlier and removes nothing.
  if (!written) remove_file_quietly(path);
  return written;
}

Result<void> rename_replacing(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return nul_path();
  if (std::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  // The new name lives in the folder: flush it too.
  int folder = system_file::open_repeating(folder_of(to), O_RDONLY | O_DIRECTORY);
  // From here on the rename has already happened, so an error means only that its durability is
  // unconfirmed, not that `from` is still in place.
  if (folder < 0) return os_error(errno);
  int sync_error = sync_repeating(folder);
  ::close(folder);
  if (sync_error != 0) return os_error(sync_error);
  return {};
}

void remove_file_quietly(const std::string& path) {
  if (!has_nul(path)) ::unlink(path.c_str());
}

}  // namespace tavorin::port
