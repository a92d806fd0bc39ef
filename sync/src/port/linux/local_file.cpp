#include <fcntl.h>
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
using system_file::open_repeating;
using system_file::os_error;

Result<WritableFile> WritableFile::open(const std::string& path, Mode mode) {
  if (has_nul(path)) return nul_path();
  int flags = O_WRONLY | O_CREAT | (mode == Mode::Append ? O_APPEND : O_TRUNC);
  int fd = open_repeating(path, flags, 0666);
  if (fd < 0) return os_error(errno);
  return WritableFile(std::unique_ptr<Handle>(new Handle{fd}));
}

Result<void> WritableFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(handle_->fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

Result<void> WritableFile::flush_to_storage_and_close() {
  int fd = std::exchange(handle_->fd, -1);
  int synced;
  do {
    synced = ::fsync(fd);
  } while (synced != 0 && errno == EINTR);
  int sync_error = synced == 0 ? 0 : errno;
  // close may report a write the kernel could not complete (network file systems).
  int closed = ::close(fd);
  if (sync_error != 0) return os_error(sync_error);
  if (closed != 0 && errno != EINTR) return os_error(errno);
  return {};
}

WritableFile::WritableFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
WritableFile::WritableFile(WritableFile&&) noexcept = default;
WritableFile& WritableFile::operator=(WritableFile&&) noexcept = default;
WritableFile::~WritableFile() = default;

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  if (has_nul(path)) return std::nullopt;
  int fd = open_repeating(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string text;
  char piece[4096];
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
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
  if (auto written = file->write_all(bytes); !written) return written;
  return file->flush_to_storage_and_close();
}

Result<void> rename_replacing(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return nul_path();
  if (std::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return {};
}

void remove_file_quietly(const std::string& path) {
  if (!has_nul(path)) ::unlink(path.c_str());
}

}  // namespace tavorin::port
