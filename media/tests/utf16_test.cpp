// Host strings as UTF-8 for the session bus: what each kind of code unit
// sequence becomes.
#include <gtest/gtest.h>

#include <string>

#include "utf16.h"

namespace tavorin::media {
namespace {

// U+FFFD is EF BF BD in UTF-8. Each lone surrogate becomes one of them, so a reversed pair gives
// two, while a valid pair that encodes a noncharacter gives just one: D83F DFFE is 0x10000 + (0x3F
// << 10) + 0x3FE = 0x1FFFE.
TEST(HostStringToUtf8, EachKindOfCodePoint) {
  const struct {
    const char* name;
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {"ASCII", u"Song", "Song"},
      {"two and three bytes", u"Caf\u00e9 \u266b", "Caf\xC3\xA9 \xE2\x99\xAB"},
      {"surrogate pair", u"\U0001F3B5", "\xF0\x9F\x8E\xB5"},
      {"lone high surrogate", u"a\xD800", "a\xEF\xBF\xBD"},
      {"lone low surrogate", u"\xDC00z", "\xEF\xBF\xBDz"},
      {"reversed pair", u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"U+FFFE and U+FFFF", u"\xFFFE\xFFFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"U+FDD0 and U+FDEF", u"\xFDD0\xFDEF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"U+1FFFE, U+1FFFF, U+10FFFF", u"\xD83F\xDFFE\xD83F\xDFFF\xDBFF\xDFFF",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Their neighbours are characters and stay.
      {"U+FDCF and U+FDF0", u"\xFDCF\xFDF0", "\xEF\xB7\x8F\xEF\xB7\xB0"},
      {"U+FFFD and U+FFFC", u"\xFFFD\xFFFC", "\xEF\xBF\xBD\xEF\xBF\xBC"},
      {"U+1FFFD and U+10000", u"\xD83F\xDFFD\xD800\xDC00", "\xF0\x9F\xBF\xBD\xF0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    // Several rows expect the same replacement bytes, so a failure needs the row's name to be told
    // apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_utf8(c.text), c.utf8);
  }
}

}  // namespace
}  // namespace tavorin::media
