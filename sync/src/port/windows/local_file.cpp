#include "port/windows/system_file.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "port/local_file.h"

namespace tavorin::port {

struct WritableFile::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
};

using system_file::bad_path;
using system_file::os_error;
using system_file::to_wide;

namespace {

// Others may read the file meanwhile, and delete or rename it (the host
// owns its folders); nobody else writes to it.
constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_DELETE;

}  // namespace

Result<WritableFile> WritableFile::open(const std::string& path, Mode mode) {
  auto wide = to_wide(path);
  if (!wide) return bad_path(path);
  HANDLE file = CreateFileW(wide->c_str(), GENERIC_WRITE, kSharing, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_error(GetLastError());
  WritableFile opened(std::unique_ptr<Handle>(new Handle{file}));
  if (!system_file::is_disk_file(file)) return system_file::not_a_regular_file();
  LARGE_INTEGER zero{};
  if (mode == Mode::Empty) {
    if (!SetEndOfFile(file)) return os_error(GetLastError());
  } else if (!SetFilePointerEx(file, zero, nullptr, FILE_END)) {
    return os_error(GetLastError());
  }
  return opened;
}

Result<void> WritableFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    DWORD wanted = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD put = 0;
    if (!WriteFile(handle_->file, bytes.data(), wanted, &put, nullptr)) return os_error(GetLastError());
    bytes = bytes.subspan(put);
  }
  return {};
}

// The cache manager writes behind on its own; the final flush waits for it.
void WritableFile::start_writeback() {}

Result<void> WritableFile::flush_to_storage_and_close() {
  HANDLE file = std::exchange(handle_->file, INVALID_HANDLE_VALUE);
  bool flushed = FlushFileBuffers(file);
  DWORD flush_error = flushed ? 0 : GetLastError();
  bool closed = CloseHandle(file);
  if (!flushed) return os_error(flush_error);
  if (!closed) return os_error(GetLastError());
  return {};
}

WritableFile::WritableFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
WritableFile::WritableFile(WritableFile&&) noexcept = default;
WritableFile& WritableFile::operator=(WritableFile&&) noexcept = default;
WritableFile::~WritableFile() = default;

struct FileLock::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);  // which releases the lock
  }
};

namespace {

// The lock covers one byte far past any content: Windows locks are
// mandatory, and this one must never get in the way of reading or writing
// the file's bytes, through this handle or any other.
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

}  // namespace

Result<std::optional<FileLock>> FileLock::try_lock(const std::string& path) {
  auto wide = to_wide(path);
  if (!wide) return bad_path(path);
  // Reading access is enough to lock. The sharing lets the owner write,
  // rename and delete the file by its name meanwhile, and anyone read it.
  HANDLE file = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_error(GetLastError());
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  auto handle = std::unique_ptr<Handle>(new Handle{file});
  if (!system_file::is_disk_file(file)) return system_file::not_a_regular_file();
  OVERLAPPED at{};
  at.Offset = kLockOffsetLow;
  at.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
    return os_error(error);
  }
  return std::optional<FileLock>(FileLock(std::move(handle), created));
}

FileLock::FileLock(std::unique_ptr<Handle> handle, bool created) : handle_(std::move(handle)), created_(created) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

bool could_name_a_file(const std::string& path) {
  if (path.empty()) return false;
  const char last_char = path.back();
  // "C:" names a drive's current folder.
  if (last_char == '\\' || last_char == '/' || last_char == ':') return false;
  const auto cut = path.find_last_of("\\/:");
  const std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
  if (last == "." || last == "..") return false;
  auto wide = to_wide(path);
  if (!wide) return true;  // the open that follows says why it is no name
  const DWORD attributes = GetFileAttributesW(wide->c_str());
  return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  auto wide = to_wide(path);
  if (!wide) return std::nullopt;
  HANDLE file = system_file::open_for_reading(*wide, FILE_ATTRIBUTE_NORMAL);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  if (!system_file::is_disk_file(file)) {
    CloseHandle(file);
    return std::nullopt;
  }
  std::string text;
  char piece[4096];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, piece, sizeof piece, &got, nullptr) || text.size() + got > limit) {
      ok = false;
      break;
    }
    if (got == 0) break;
    text.append(piece, got);
  }
  CloseHandle(file);
  if (!ok) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> file_length(const std::string& path) {
  auto wide = to_wide(path);
  if (!wide) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &info)) return std::nullopt;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

Result<void> replace_file_content(const std::string& path, const std::string& text) {
  auto file = WritableFile::open(path, WritableFile::Mode::Empty);
  if (!file) return std::move(file).error();
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  Result<void> written = file->write_all(bytes);
  if (written) written = file->flush_to_storage_and_close();
  if (!written) {
    // Closed first: the file goes at once rather than when the handle does.
    { WritableFile closing = std::move(*file); }
    remove_file_quietly(path);
  }
  return written;
}

Result<void> rename_replacing(const std::string& from, const std::string& to) {
  auto wide_from = to_wide(from);
  if (!wide_from) return bad_path(from);
  auto wide_to = to_wide(to);
  if (!wide_to) return bad_path(to);
  if (!MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return os_error(GetLastError());
  }
  return {};
}

void remove_file_quietly(const std::string& path) {
  if (auto wide = to_wide(path)) DeleteFileW(wide->c_str());
}

}  // namespace tavorin::port
