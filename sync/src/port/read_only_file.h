// A file opened for reading that never keeps other processes from reading,
// writing or deleting it. One backend per platform: port/linux/read_only_file.cpp
// and port/windows/read_only_file.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "port/system_error.h"

namespace tavorin::port {

class ReadOnlyFile {
 public:
  // Opens `path` (UTF-8). Fails with the operating system's text for the
  // error, and with "not a regular file" for anything else that has a name
  // (a folder, a named pipe, a device), without waiting on it.
  static Result<ReadOnlyFile> open(const std::string& path);

  ReadOnlyFile(ReadOnlyFile&&) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&&) noexcept;
  ~ReadOnlyFile();

  // Reads up to into.size() bytes; 0 means the end of the file. A read the
  // system reports as interrupted is repeated, never returned.
  Result<size_t> read(std::span<uint8_t> into);
  // The file's length as it is now.
  Result<uint64_t> size();
  // Moves the read position to `offset` bytes from the start.
  Result<void> seek(uint64_t offset);

 private:
  struct Handle;
  explicit ReadOnlyFile(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace tavorin::port
