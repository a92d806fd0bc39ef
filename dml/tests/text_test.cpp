#include "text.h"

#include <gtest/gtest.h>

namespace tavorin::dml {
namespace {

// UTF-16 to UTF-8 over every encoding length and the broken surrogate cases.
TEST(ToUtf8, ConvertsEveryLengthAndReplacesLoneSurrogates) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"Radeon RX 7900", "Radeon RX 7900"},
      {u"Grafikkarte \u00e9\u00fc", "Grafikkarte \xc3\xa9\xc3\xbc"},
      {u"\u20ac", "\xe2\x82\xac"},
      {u"\U0001F3B8", "\xf0\x9f\x8e\xb8"},
      {std::u16string(1, char16_t(0xD800)) + u"x", "\xef\xbf\xbdx"},
      {u"x" + std::u16string(1, char16_t(0xDC00)), "x\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8(c.in), c.out);
}

// Only quotes and backslashes are escaped; control bytes become spaces and
// everything else, UTF-8 and DEL included, passes unchanged.
TEST(EscapeJsonText, EscapesQuotesAndBackslashesAndBlanksControlBytes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\models", "C:\\\\models"},
      {"tab\there\nline\r", "tab here line "},
      {std::string("nul\0x", 5), "nul x"},
      {"\x1f\x7f", " \x7f"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_json_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavorin::dml
