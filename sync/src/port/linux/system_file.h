// What the Linux file backends (local_file.cpp, read_only_file.cpp)
// share, so that both report errors and refuse paths the same way.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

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

}  // namespace tavorin::port::system_file
