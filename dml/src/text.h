#pragma once
// Text helpers for the lines tavorin-dml writes to the host.
#include <string>
#include <string_view>

namespace tavorin::dml {

// Converts UTF-16 text to UTF-8. A surrogate without its partner becomes
// U+FFFD, as the system's UTF-8 code page does without flags. Empty text
// gives an empty string.
std::string to_utf8(std::u16string_view text);

// Copies bytes for use inside a JSON string literal: a double quote and a
// backslash get a backslash in front, every byte below 0x20 becomes one space,
// and every other byte (0x7F and UTF-8 sequences included) is copied as is.
std::string escape_json_text(std::string_view bytes);

}  // namespace tavorin::dml
