// New device identities.
#pragma once

#include <array>
#include <cstdint>

namespace tavorin::sync {

using SecretKey = std::array<uint8_t, 32>;

// 32 bytes from the operating system's cryptographic random number generator:
// a new device's Ed25519 secret key. Cannot fail; throws std::runtime_error
// only if the random number generator cannot be set up at all.
SecretKey generate_secret_key();

}  // namespace tavorin::sync
