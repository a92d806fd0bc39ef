// What the Linux file backends (local_file.cpp, read_only_file.cpp)
// share, so that both report errors and refuse paths the same way.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "port/system_error.h"

namespace tavorin::port::system_file {

// The system's own text for an errno value.
inline SystemError os_error(int code) { return SystemError(std::strerror(code)); }

// The system would stop at the first NUL and open a different file.
inline bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }
inline SystemError nul_path() { return SystemError("a file path with a NUL byte"); }

// open(2), tried again when a signal interrupts it; the descriptor is not
// inherited by programs the process starts.
inline int open_repeating(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

inline SystemError not_a_regular_file() { return SystemError("not a regular file"); }

// Opens a regular file and nothing else with a name (a folder, a named pipe,
// a device), without ever waiting: a blocking open of a named pipe waits for
// a writer. Gives the descriptor, -1 with errno set when the open failed, or
// kNotRegular.
inline constexpr int kNotRegular = -2;
inline int open_regular(const std::string& path, int flags, mode_t mode = 0) {
  int fd = open_repeating(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return fd;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return kNotRegular;
  }
  // Regular files ignore O_NONBLOCK; clear it all the same.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The failure of an open_regular() that returned `fd` (below 0).
inline SystemError open_failure(int fd) { return fd == kNotRegular ? not_a_regular_file() : os_error(errno); }

}  // namespace tavorin::port::system_file
