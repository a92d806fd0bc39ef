// A file opened for reading that never keeps other processes from reading,
// writing or deleting it. One backend per platform: port/linux/read_only_file.cpp
// and port/windows/read_only_file.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "port/system_error.h"

namespace tavorin::port {

// What tells one version of a file from another without reading it: its
// length, when its content was last written and when it last changed in any
// way (a time no program can set back), and which file it is on which
// volume. Two stamps are equal only for the same, unchanged file.
struct FileStamp {
  uint64_t size = 0;
  int64_t modified = 0;  // in the system's own units
  int64_t changed = 0;
  uint64_t volume = 0;
  uint64_t file_id = 0;
  bool operator==(const FileStamp&) const = default;
};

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
  // read() of what the system already holds in memory, never waiting for
  // the storage device: nothing (and the position unmoved) when it would
  // have to wait, or when the system cannot read that way. Cheap enough
  // for a thread that must not block; fewer bytes than asked are no end.
  Result<std::optional<size_t>> read_if_cached(std::span<uint8_t> into);
  // The file's length as it is now.
  Result<uint64_t> size();
  // The file's stamp as it is now.
  Result<FileStamp> stamp();
  // Moves the read position to `offset` bytes from the start.
  Result<void> seek(uint64_t offset);

 private:
  struct Handle;
  explicit ReadOnlyFile(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace tavorin::port
