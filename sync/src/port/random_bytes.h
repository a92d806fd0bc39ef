// Random bytes from the operating system's cryptographic generator: device
// keys, connection IDs, reset secrets. Backends: port/linux/random_bytes.cpp
// (getrandom) and port/windows/random_bytes.cpp (ProcessPrng, or
// BCryptGenRandom where the system lacks it).
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

namespace tavorin::port {

// Thrown when the generator cannot be used; the caller cannot go on safely.
class RandomUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fills `out` completely. Throws RandomUnavailable if the system refuses.
void fill_random(std::span<uint8_t> out);

}  // namespace tavorin::port
