/*
 * Hashes byte strings with libsodium's short hash under one key, which the first call sets up and
 * later calls share, so a hash means nothing outside this process and must not be stored.
 */
#include "net/keyed_hash.h"

#include <sodium.h>

#include <array>
#include <cstring>

namespace tavorin::net {
namespace {

const std::array<unsigned char, crypto_shorthash_KEYBYTES>& process_key() {
  static const auto key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    if (sodium_init() >= 0) crypto_shorthash_keygen(k.data());
    return k;
  }();
  return key;
}

}  // namespace

size_t keyed_hash(std::span<const uint8_t> bytes) {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, bytes.data(), bytes.size(), process_key().data());
  size_t h;
  std::memcpy(&h, out, sizeof h);
  return h;
}

}  // namespace tavorin::net
