// What the Windows file backends (local_file.cpp and
// read_only_file.cpp) share, so that both convert paths, report
// errors and share files the same way.
#pragma once
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>

#include "port/system_error.h"

namespace tavorin::port::system_file {

// None when `text` is not UTF-8 (or holds a NUL, where the system would stop
// and open a different file): no file is touched under a guessed name.
inline std::optional<std::wstring> to_wide(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (text.empty()) return std::wstring();
  int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (count <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), count);
  return wide;
}

inline std::string to_utf8(const wchar_t* text, int length) {
  int count = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), count, nullptr, nullptr);
  return out;
}

// The system's own text for an error code, without the trailing line break.
inline SystemError os_error(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length > 0 ? to_utf8(text, static_cast<int>(length)) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return SystemError(message);
}

// Why to_wide refused `path`.
inline SystemError bad_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return SystemError("a file path with a NUL byte");
  return os_error(ERROR_NO_UNICODE_TRANSLATION);
}

inline SystemError not_a_regular_file() { return SystemError("not a regular file"); }

// Whether an open handle is a file on a disk, not a pipe, a console or
// another device that happens to have a name.
inline bool is_disk_file(HANDLE file) { return GetFileType(file) == FILE_TYPE_DISK; }

// Opens an existing file for reading with full sharing: the app may rewrite
// or delete a song while it is read. INVALID_HANDLE_VALUE on failure, with
// GetLastError() telling why.
inline HANDLE open_for_reading(const std::wstring& path, DWORD flags_and_attributes) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, flags_and_attributes, nullptr);
}

}  // namespace tavorin::port::system_file
