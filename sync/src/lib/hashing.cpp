#include "lib/hashing.h"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace tavorin::sync {
namespace {

constexpr size_t kReadSize = 8192;
// Reads are collected into runs this long before each hasher update: an
// update of 8 KiB lets BLAKE3 hash only 8 chunks side by side, where its
// widest SIMD path takes 16, and every update pays for merging its subtrees.
constexpr size_t kRunSize = 64 * 1024;
static_assert(kRunSize % kReadSize == 0);

std::string to_hex(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(count * 2, '\0');
  for (size_t i = 0; i < count; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return hex;
}

// Page-aligned, so that the kernel copies each read into whole pages.
struct alignas(4096) Run {
  std::array<uint8_t, kRunSize> bytes;
};

}  // namespace

Result<std::string> hash_file(const std::string& path) {
  auto file = port::ReadOnlyFile::open(path);
  if (!file) return failure_of(file.error());
  return hash_open_file(*file);
}

Result<std::string> hash_open_file(port::ReadOnlyFile& file) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // On the heap: the blocking pool's threads may have small stacks.
  auto run = std::make_unique_for_overwrite<Run>();
  size_t filled = 0;
  for (bool at_end = false; !at_end;) {
    auto got = file.read(std::span<uint8_t>(run->bytes).subspan(filled, std::min(kReadSize, kRunSize - filled)));
    if (!got) return failure_of(got.error());
    filled += *got;
    at_end = *got == 0;
    if ((at_end || filled == kRunSize) && filled > 0) {
      blake3_hasher_update(&hasher, run->bytes.data(), filled);
      filled = 0;
    }
  }
  std::array<uint8_t, BLAKE3_OUT_LEN> digest;
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return to_hex(digest.data(), digest.size());
}

}  // namespace tavorin::sync
