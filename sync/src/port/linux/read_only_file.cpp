/*
 * Reads a regular file through one descriptor, which a heap-held Handle owns and closes. A
 * descriptor exists only after the path has passed the NUL and regular-file checks. Both kinds of
 * read and seek() share the kernel's file position, so their order matters, while size() and
 * stamp() leave it alone.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "port/read_only_file.h"
#include "port/linux/system_file.h"

namespace tavorin::port {

struct ReadOnlyFile::Handle {
  // Closed by the destructor, so a Handle must be given an open descriptor and never be copied.
  int fd;
  ~Handle() { ::close(fd); }
};

using system_file::os_error;

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
  if (system_file::has_nul(path)) return system_file::nul_path();
  int fd = system_file::open_regular(path, O_RDONLY);
  if (fd < 0) return system_file::open_failure(fd);
  // Sequential reads from start to end: let the kernel read ahead generously.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return ReadOnlyFile(std::unique_ptr<Handle>(new Handle{fd}));
}

Result<size_t> ReadOnlyFile::read(std::span<uint8_t> into) {
  for (;;) {
    ssize_t got = ::read(handle_->fd, into.data(), into.size());
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return os_error(errno);
  }
}

Result<std::optional<size_t>> ReadOnlyFile::read_if_cached(std::span<uint8_t> into) {
  iovec piece{into.data(), into.size()};
  for (;;) {
    // Offset -1: from the file position, which it moves like read().
    ssize_t got = ::preadv2(handle_->fd, &piece, 1, -1, RWF_NOWAIT);
    if (got >= 0) return std::optional<size_t>(static_cast<size_t>(got));
    // Both cases give an empty optional, which sends the caller to read(); an optional holding 0
    // is the end of the file instead.
    if (errno == EAGAIN || errno == EOPNOTSUPP) return std::optional<size_t>();
    if (errno != EINTR) return os_error(errno);
  }
}

Result<uint64_t> ReadOnlyFile::size() {
  struct stat info;
  if (::fstat(handle_->fd, &info) != 0) return os_error(errno);
  return static_cast<uint64_t>(info.st_size);
}

// Asks the descriptor, not the path, so a file renamed or replaced meanwhile still gives the stamp
// of the one opened here.
Result<FileStamp> ReadOnlyFile::stamp() {
  struct stat info;
  if (::fstat(handle_->fd, &info) != 0) return os_error(errno);
  auto nanoseconds = [](const struct timespec& time) {
    // Widened before multiplying: 2 s and 5 ns become 2,000,000,005.
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  };
  return FileStamp{static_cast<uint64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim),
                   static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

Result<void> ReadOnlyFile::seek(uint64_t offset) {
  if (::lseek(handle_->fd, static_cast<off_t>(offset), SEEK_SET) < 0) return os_error(errno);
  return Result<void>();
}

ReadOnlyFile::ReadOnlyFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here, where Handle is complete; the header only declares it, and unique_ptr needs the
// full type to delete it.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&&) noexcept = default;
ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&&) noexcept = default;
ReadOnlyFile::~ReadOnlyFile() = default;

}  // namespace tavorin::port
