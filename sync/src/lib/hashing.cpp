#include "lib/hashing.h"

#include <blake3.h>

#include <array>
#include <cstdint>


namespace tavorin::sync {
namespace {

constexpr size_t kReadSize = 8192;

std::string to_hex(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(count * 2, '\0');
  for (size_t i = 0; i < count; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return hex;
}

}  // namespace

Result<std::string> hash_file(const std::string& path) {
  auto file = port::ReadOnlyFile::open(path);
  if (!file) return failure_of(file.error());
  return hash_open_file(*file);
}

Result<std::string> hash_open_file(port::ReadOnlyFile& file) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  alignas(64) std::array<uint8_t, kReadSize> piece;
  for (;;) {
    auto got = file.read(piece);
    if (!got) return failure_of(got.error());
    if (*got == 0) break;
    blake3_hasher_update(&hasher, piece.data(), *got);
  }
  std::array<uint8_t, BLAKE3_OUT_LEN> digest;
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return to_hex(digest.data(), digest.size());
}

}  // namespace tavorin::sync
