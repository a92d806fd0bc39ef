/*
 * Reads one disk file through a Win32 handle with a single owner. read() and seek() share the
 * handle's file position, so a read continues where the last read or seek left it; size() and
 * stamp() do not move it.
 */
#include "port/windows/system_file.h"

#include <algorithm>
#include <optional>
#include <string>

#include "port/read_only_file.h"

namespace tavorin::port {

struct ReadOnlyFile::Handle {
  HANDLE file;
  // Closes unchecked, so open() rules out INVALID_HANDLE_VALUE before making a Handle.
  ~Handle() { CloseHandle(file); }
};

using system_file::os_error;

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
  auto wide = system_file::to_wide(path);
  if (!wide) return system_file::bad_path(path);
  HANDLE file = system_file::open_for_reading(*wide, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
  if (file == INVALID_HANDLE_VALUE) return os_error(GetLastError());
  // Owned from here on, so the refusal below also closes the handle.
  ReadOnlyFile opened(std::unique_ptr<Handle>(new Handle{file}));
  if (!system_file::is_disk_file(file)) return system_file::not_a_regular_file();
  return opened;
}

Result<size_t> ReadOnlyFile::read(std::span<uint8_t> into) {
  // ReadFile counts in a DWORD, so a larger span is only partly filled; for a non-empty span, 0
  // bytes means the end of the file.
  DWORD wanted = static_cast<DWORD>(std::min<size_t>(into.size(), MAXDWORD));
  DWORD got = 0;
  if (!ReadFile(handle_->file, into.data(), wanted, &got, nullptr)) return os_error(GetLastError());
  return static_cast<size_t>(got);
}

// Whether a read would wait is not told here: every read goes the blocking way.
Result<std::optional<size_t>> ReadOnlyFile::read_if_cached(std::span<uint8_t>) { return std::optional<size_t>(); }

Result<uint64_t> ReadOnlyFile::size() {
  LARGE_INTEGER length;
  if (!GetFileSizeEx(handle_->file, &length)) return os_error(GetLastError());
  return static_cast<uint64_t>(length.QuadPart);
}

Result<FileStamp> ReadOnlyFile::stamp() {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_->file, &info)) return os_error(GetLastError());
  // The change time needs this second query, as the first structure has no such field.
  FILE_BASIC_INFO times;
  if (!GetFileInformationByHandleEx(handle_->file, FileBasicInfo, &times, sizeof times)) {
    return os_error(GetLastError());
  }
  // High 1 and low 5 give 4294967301; the cast comes first because a 32-bit value cannot be
  // shifted by 32.
  auto join = [](DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; };
  return FileStamp{join(info.nFileSizeHigh, info.nFileSizeLow),
                   static_cast<int64_t>(join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)),
                   static_cast<int64_t>(times.ChangeTime.QuadPart), info.dwVolumeSerialNumber,
                   join(info.nFileIndexHigh, info.nFileIndexLow)};
}

Result<void> ReadOnlyFile::seek(uint64_t offset) {
  LARGE_INTEGER position;
  // An offset above the signed 64-bit maximum turns negative and the call below fails; one past
  // the end succeeds, and the next read gets 0 bytes.
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle_->file, position, nullptr, FILE_BEGIN)) return os_error(GetLastError());
  return Result<void>();
}

ReadOnlyFile::ReadOnlyFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&&) noexcept = default;
ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&&) noexcept = default;
// Defined where Handle is complete, which unique_ptr needs to delete it.
ReadOnlyFile::~ReadOnlyFile() = default;

}  // namespace tavorin::port
