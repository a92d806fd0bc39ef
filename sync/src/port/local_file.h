// The few file operations a song download needs, on the device's own file
// system. One backend per platform: port/linux/local_file.cpp and
// port/windows/local_file.cpp.
//
// Every call blocks: inside the node they run on the runtime's blocking pool.
// Paths are UTF-8. Failures carry the operating system's own text for the
// error ("No such file or directory"); a path with a NUL byte is refused
// instead of naming a shorter path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "port/system_error.h"

namespace tavorin::port {

// A file opened for writing, created if it is not there.
class WritableFile {
 public:
  enum class Mode {
    Append,  // keep the content, write after it
    Empty,   // cut the content to nothing first
  };

  static Result<WritableFile> open(const std::string& path, Mode mode);

  WritableFile(WritableFile&&) noexcept;
  WritableFile& operator=(WritableFile&&) noexcept;
  // Closes without flushing to storage.
  ~WritableFile();

  // Writes all of `bytes` at the end of what was written so far.
  Result<void> write_all(std::span<const std::uint8_t> bytes);

  // Makes everything written durable (the file system's flush to storage)
  // and closes the file. Nothing may be written afterwards.
  Result<void> flush_to_storage_and_close();

 private:
  struct Handle;
  explicit WritableFile(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The whole content of a file of at most `limit` bytes; none when it is
// missing, unreadable or longer.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit);

// The length of a file; none when it cannot be read.
std::optional<std::uint64_t> file_length(const std::string& path);

// Replaces the content of the file at `path` (creating it) with `text`.
Result<void> replace_file_content(const std::string& path, const std::string& text);

// Gives the file at `from` the name `to`, replacing a file already there.
Result<void> rename_replacing(const std::string& from, const std::string& to);

// Deletes a file; whether that worked is not reported.
void remove_file_quietly(const std::string& path);

}  // namespace tavorin::port
