#include "lib/secret_key.h"

#include <sodium.h>

#include <stdexcept>

namespace tavorin::sync {

SecretKey generate_secret_key() {
  // sodium_init is idempotent and thread-safe; it returns 1 once initialised.
  if (sodium_init() < 0) throw std::runtime_error("the system's random number generator is unavailable");
  SecretKey key;
  randombytes_buf(key.data(), key.size());
  return key;
}

}  // namespace tavorin::sync
