// How many files and sockets this process may hold open at once, for servers
// that must not run out of descriptors. Backends: port/linux/open_file_limit.cpp
// (RLIMIT_NOFILE), port/windows/open_file_limit.cpp (no such limit).
#pragma once

#include <cstddef>
#include <optional>

namespace tavorin::port {

// Raises the soft limit on open descriptors to the hard one (a default soft
// limit of 1,024 is meant for interactive programs) and returns the limit now
// in force. Nothing when the system sets no per-process limit of that kind.
std::optional<size_t> raise_open_file_limit();

}  // namespace tavorin::port
