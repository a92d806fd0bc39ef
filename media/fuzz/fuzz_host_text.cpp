// Host strings as the Linux backend passes them on: any UTF-16 (the input's
// bytes taken in pairs) must become UTF-8 that the session bus accepts (valid,
// and without noncharacters, which sd-bus refuses as well), and a web address
// accepted as a picture URL must be the string unchanged, without spaces or
// control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "art_url.h"
#include "thumbnail.h"
#include "utf16.h"

namespace {

using namespace tavorin::media;

// What sd-bus takes for a character: a Unicode scalar value that is not a
// noncharacter (U+FDD0 to U+FDEF, or the last two of a plane).
bool bus_character(std::uint32_t point) {
  if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
  return !(point >= 0xFDD0 && point <= 0xFDEF) && (point & 0xFFFE) != 0xFFFE;
}

// Length of the UTF-8 sequence at `text[i]` when the bus accepts it, or 0.
std::size_t sequence_length(const std::string& text, std::size_t i) {
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  std::uint32_t point = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kSmallest[length] || !bus_character(point)) return 0;
  return length;
}

bool bus_accepts(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  std::string utf8 = to_utf8(text);
  if (!bus_accepts(utf8) || utf8.size() > 3 * text.size()) std::abort();

  if (is_web_address(text) != (utf8.starts_with("http://") || utf8.starts_with("https://"))) std::abort();
  std::string url;
  if (!failed(art_url_from_web_address(utf8, url))) {
    if (url != utf8) std::abort();
    for (unsigned char c : url) {
      if (c <= 0x20 || c == 0x7F) std::abort();
    }
  }
  return 0;
}
