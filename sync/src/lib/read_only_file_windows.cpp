/*
 * Reads files on Windows through Win32 calls, and compiles to nothing on other platforms. open
 * converts the UTF-8 path to UTF-16 and gives the system handle to a ReadOnlyFile, which owns it
 * from then on. read and seek share that handle's file position, and a failing system call is
 * returned with the system's own message.
 */
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>

#include "lib/read_only_file.h"

namespace tavorin::sync {

struct ReadOnlyFile::Handle {
  HANDLE file;
  // open builds a Handle only after checking that the file opened, so there is always something to
  // close here.
  ~Handle() { CloseHandle(file); }
};

namespace {

// Empty when `text` is not UTF-8: no file is opened under a guessed name.
std::optional<std::wstring> to_wide(const std::string& text) {
  // MultiByteToWideChar fails on a length of zero, so without this an empty text would be taken
  // for invalid UTF-8.
  if (text.empty()) return std::wstring();
  // This call only measures, and with an explicit length no terminator is counted: "é.mp3" is 6
  // bytes and gives 5. The flag makes invalid bytes fail instead of being replaced.
  int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (count <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), count);
  return wide;
}

std::string to_utf8(const wchar_t* text, int length) {
  int count = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), count, nullptr, nullptr);
  return out;
}

// The system's own text for an error code, without the trailing line break.
SyncError os_error(DWORD code) {
  wchar_t* text = nullptr;
  // The system allocates the text and stores its address through the cast pointer, hence the
  // LocalFree below. Inserts such as %1 stay as they are, since no arguments are given for them.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length > 0 ? to_utf8(text, static_cast<int>(length)) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return SyncError::failed(message);
}

}  // namespace

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
  // The system would stop at the first NUL and open a different file.
  if (path.find('\0') != std::string::npos) return SyncError::failed("a file path with a NUL byte");
  auto wide = to_wide(path);
  if (!wide) return os_error(ERROR_NO_UNICODE_TRANSLATION);
  // Full sharing: the app may rewrite or delete a song while it is hashed.
  HANDLE file = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  // Failure is INVALID_HANDLE_VALUE, not null.
  if (file == INVALID_HANDLE_VALUE) return os_error(GetLastError());
  return ReadOnlyFile(std::unique_ptr<Handle>(new Handle{file}));
}

Result<size_t> ReadOnlyFile::read(std::span<uint8_t> into) {
  // ReadFile counts in 32 bits, so a larger buffer is filled only in part. For a non-empty buffer,
  // a successful read of zero bytes means the end of the file.
  DWORD wanted = static_cast<DWORD>(std::min<size_t>(into.size(), MAXDWORD));
  DWORD got = 0;
  if (!ReadFile(handle_->file, into.data(), wanted, &got, nullptr)) return os_error(GetLastError());
  return static_cast<size_t>(got);
}

Result<uint64_t> ReadOnlyFile::size() {
  LARGE_INTEGER length;
  if (!GetFileSizeEx(handle_->file, &length)) return os_error(GetLastError());
  return static_cast<uint64_t>(length.QuadPart);
}

Result<void> ReadOnlyFile::seek(uint64_t offset) {
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  // Moving past the end succeeds, and later reads then return zero bytes.
  if (!SetFilePointerEx(handle_->file, position, nullptr, FILE_BEGIN)) return os_error(GetLastError());
  return Result<void>();
}

ReadOnlyFile::ReadOnlyFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// These are defaulted here, where Handle is complete, because unique_ptr needs the full type to
// delete it.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&&) noexcept = default;
ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&&) noexcept = default;
ReadOnlyFile::~ReadOnlyFile() = default;

}  // namespace tavorin::sync
#endif
