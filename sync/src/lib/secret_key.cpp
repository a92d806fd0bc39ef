/*
 * Makes a key by letting the port layer overwrite an uninitialised array.
 */
#include "lib/secret_key.h"

#include "port/random_bytes.h"

namespace tavorin::sync {

SecretKey generate_secret_key() {
  SecretKey key;
  port::fill_random(key);
  return key;
}

}  // namespace tavorin::sync
