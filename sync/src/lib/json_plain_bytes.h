// Finding the end of a run of string bytes that JSON carries as they are,
// eight bytes at a time: the common case of the reader and the writer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tavorin::sync {

// The index, from `at`, of the first byte of `text` other than printable
// ASCII ('"' and '\\' excluded), found in whole eight-byte words; within
// the last bytes that make no whole word, the index where they start. Every
// byte before it stands for itself in a JSON string; the caller looks at
// the bytes from there one by one.
inline std::size_t skip_plain_json_words(std::string_view text, std::size_t at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighBits = 0x8080808080808080;
  while (at + sizeof(std::uint64_t) <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    const std::uint64_t quote = word ^ (kOnes * '"'), backslash = word ^ (kOnes * '\\');
    // A high bit marks a byte below 0x20, a quote, a backslash or a byte of
    // 0x80 and above; a borrow only ever spreads from a byte that matched.
    const std::uint64_t special = ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                                  ((backslash - kOnes) & ~backslash) | word;
    if ((special & kHighBits) != 0) {
      // In memory order the lowest marked byte is the first that matched.
      if constexpr (std::endian::native == std::endian::little) {
        return at + static_cast<std::size_t>(std::countr_zero(special & kHighBits)) / 8;
      }
      return at;
    }
    at += sizeof word;
  }
  return at;
}

}  // namespace tavorin::sync
