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

  // Starts writing what was written so far to storage without waiting for
  // it, so that the final flush finds little left to write. Only a hint:
  // what goes wrong shows in flush_to_storage_and_close().
  void start_writeback();

  // Makes everything written durable (the file system's flush to storage)
  // and closes the file. Nothing may be written afterwards.
  Result<void> flush_to_storage_and_close();

 private:
  struct Handle;
  explicit WritableFile(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Keeps a file to one owner among those who ask for it this way, in this
// process or any other: while a FileLock on a path is held, another try_lock
// of that path fails at once. Reading, writing and renaming the file go on
// as usual (a download locks its partial file and goes on writing it by its
// name). Creates the file, empty, when it is missing.
class FileLock {
 public:
  // The lock; none when someone else holds it; the system's error when the
  // file cannot be opened (a missing folder, a folder in the way).
  static Result<std::optional<FileLock>> try_lock(const std::string& path);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  // Releases the lock.
  ~FileLock();

  // Whether try_lock made the file.
  bool created() const { return created_; }

 private:
  struct Handle;
  FileLock(std::unique_ptr<Handle> handle, bool created);
  std::unique_ptr<Handle> handle_;
  bool created_ = false;
};

// Whether `path` can name a file: not empty, not ending in a folder
// separator, ".", or "..", and not an existing folder.
bool could_name_a_file(const std::string& path);

// The whole content of a file of at most `limit` bytes; none when it is
// missing, unreadable or longer.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit);

// The length of a file; none when it cannot be read.
std::optional<std::uint64_t> file_length(const std::string& path);

// Replaces the content of the file at `path` (creating it) with `text`, and
// makes it durable. When that fails, the file is removed rather than left
// holding part of `text` (its old content is gone either way).
Result<void> replace_file_content(const std::string& path, const std::string& text);

// Gives the file at `from` the name `to`, replacing a file already there,
// and makes the new name durable (on POSIX systems the folder is flushed to
// storage too), so that a reported success survives a power loss.
Result<void> rename_replacing(const std::string& from, const std::string& to);

// Deletes a file; whether that worked is not reported.
void remove_file_quietly(const std::string& path);

}  // namespace tavorin::port
