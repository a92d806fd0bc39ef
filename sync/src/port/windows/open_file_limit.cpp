#include "port/open_file_limit.h"

namespace tavorin::port {

// Sockets on Windows are kernel handles, bounded by memory, not by a
// per-process table with a soft limit; the C runtime's own limit on FILE
// streams (_setmaxstdio) concerns no socket.
std::optional<size_t> raise_open_file_limit() { return std::nullopt; }

}  // namespace tavorin::port
