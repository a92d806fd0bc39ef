#include "port/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tavorin::port {

void fill_random(std::span<uint8_t> out) {
  while (!out.empty()) {
    // Blocks only until the kernel's pool is first seeded after boot.
    ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw RandomUnavailable(std::string("the system's random number generator is unavailable: ") +
                              std::strerror(errno));
    }
    out = out.subspan(static_cast<size_t>(got));
  }
}

}  // namespace tavorin::port
