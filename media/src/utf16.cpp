/*
 * Views host text without copying it and turns UTF-16 into UTF-8. The decoder joins surrogate
 * pairs into one code point, and every code point, replacements included, goes through the same
 * encoder, which picks one to four bytes by range.
 */
#include "utf16.h"

namespace tavorin::media {

std::u16string_view host_string(const tm_char16* text) { return std::u16string_view(text); }

namespace {

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// U+FDD0 to U+FDEF and the last two code points of every plane.
bool is_noncharacter(char32_t point) { return (point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE; }

void append_code_point(std::string& out, char32_t point) {
  // Replaced before the length is chosen, so U+1FFFF takes the three bytes of U+FFFD, not four.
  if (is_noncharacter(point)) point = 0xFFFD;
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

}  // namespace

std::string to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      // Each half carries ten bits: 0xD83C 0xDFB5 gives 0x10000 + 0xF000 + 0x3B5 = 0x1F3B5,
      // encoded as F0 9F 8E B5.
      char32_t point = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
      append_code_point(out, point);
      // Skips the low half, which would otherwise be read again as unpaired.
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      append_code_point(out, 0xFFFD);
    } else {
      append_code_point(out, unit);
    }
  }
  return out;
}

}  // namespace tavorin::media
