/*
 * Converts and escapes text for output lines, and compares native arguments with ASCII words.
 * to_utf8 joins surrogate pairs into code points before append_utf8 picks the byte length;
 * escape_json_text works on single bytes, so it can run on text that is already UTF-8.
 */
#include "text.h"

#include "native_text.h"

namespace tavorin::dml {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The lead byte carries the top bits and each following byte six more. U+00E9 takes the second
// branch: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::string to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (is_high_surrogate(c) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      const char32_t pair = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
      append_utf8(out, pair);
      ++i;
    } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string escape_json_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for < 0x20,
    // turning UTF-8 into spaces.
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (byte < 0x20) {
      out += ' ';
    } else {
      out += ch;
    }
  }
  return out;
}

bool native_equals(NativeStringView text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The wide side is not narrowed, so a character such as 0x0170 cannot match 'p' (0x70).
    if (static_cast<unsigned long>(text[i]) != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

}  // namespace tavorin::dml
