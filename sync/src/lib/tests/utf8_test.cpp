// Strict UTF-8 and the replacement of ill-formed bytes, one U+FFFD for each
// maximal ill-formed part, as texts handed to the host need it.
#include "lib/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/sync_error.h"

namespace tavorin::sync {
namespace {

// One table drives both functions: each row pairs a text with its expected repair, and a row whose
// two columns match is one is_valid_utf8 must accept. A second test checks that an error built
// from a bad byte carries the repaired text in its message.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, IllFormedBytesAreReplaced) {
  struct Case {
    const char* name;
    std::string text;
    std::string valid;
  };
  // The count of U+FFFD follows from where a sequence stops fitting. E2 82 is a good start cut
  // short, so it gives one. After ED only 80 to 9F may follow, so ED A0 80 breaks at A0 and its
  // three bytes are replaced singly.
  const Case cases[] = {
      {"ASCII", "last read: 'x'", "last read: 'x'"},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"},
      {"a peer's 0xFF", "last read: '\"\xFF'", "last read: '\"" + kFffd + "'"},
      {"a lone continuation byte", "a\x80" "b", "a" + kFffd + "b"},
      {"a sequence cut short", "\xE2\x82", kFffd},
      {"a sequence cut short before ASCII", "\xF0\x9F\x8E" "A", kFffd + "A"},
      {"overlong", "\xC0\xAF", kFffd + kFffd},
      {"a surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.text == c.valid);
    EXPECT_EQ(valid_utf8(c.text), c.valid);
    EXPECT_TRUE(is_valid_utf8(valid_utf8(c.text)));
  }
}

TEST(Utf8, FailedErrorsCarryValidText) {
  EXPECT_EQ(SyncError::failed("bad \xFF byte").message(), "bad " + kFffd + " byte");
}

}  // namespace
}  // namespace tavorin::sync
