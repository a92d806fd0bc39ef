#include "lib/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavorin::sync {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// How many bytes of a well-formed sequence start at `at`; 0 when none does
// (then `bad` is how many bytes form the maximal ill-formed part, at least 1).
std::size_t sequence_at(std::string_view text, std::size_t at, std::size_t& bad) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data()) + at;
  const std::size_t left = text.size() - at;
  const uint8_t lead = p[0];
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t extra;
  // The range allowed for the first continuation byte excludes overlong
  // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= extra; ++i) {
    if (i >= left || !(i == 1 ? (p[i] >= low && p[i] <= high) : (p[i] & 0xC0) == 0x80)) {
      bad = i;
      return 0;
    }
  }
  return extra + 1;
}

// The index, from `at`, of the first whole eight-byte word of `text` that
// is not all ASCII, or of the last bytes that make no whole word.
std::size_t skip_ascii_words(std::string_view text, std::size_t at) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  while (at + sizeof(std::uint64_t) <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if ((word & kHighBits) != 0) return at;
    at += sizeof word;
  }
  return at;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t at = 0, bad = 0;
  while (at < text.size()) {
    at = skip_ascii_words(text, at);
    if (at == text.size()) break;
    const std::size_t length = sequence_at(text, at, bad);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string valid_utf8(std::string text) {
  if (is_valid_utf8(text)) return text;
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t at = 0, bad = 0;
  while (at < text.size()) {
    const std::size_t length = sequence_at(text, at, bad);
    if (length == 0) {
      out += kReplacement;
      at += bad;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

}  // namespace tavorin::sync
