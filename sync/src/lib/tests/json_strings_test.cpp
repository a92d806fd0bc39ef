// JSON strings where the reader and the writer take plain bytes eight at a
// time: every kind of byte that is not plain, at every place around the word
// boundaries, must be found exactly where a byte-by-byte reading finds it.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/json_reader.h"
#include "lib/json_writer.h"
#include "lib/messages.h"
#include "lib/utf8.h"

namespace tavorin::sync {
namespace {

using ::testing::HasSubstr;

// One byte sequence put inside a run of plain bytes, as it stands in the
// text, what it reads as, and the error when the reader refuses it (with
// the position where the reader must stop, relative to the sequence).
struct Inset {
  const char* name;
  std::string raw;
  std::string decoded;  // empty when refused
  const char* error = nullptr;
  std::size_t error_at = 0;
};

const std::vector<Inset>& insets() {
  static const std::vector<Inset> kInsets = {
      {"an escaped quote", R"(\")", "\""},
      {"an escaped backslash", R"(\\)", "\\"},
      {"a newline escape", R"(\n)", "\n"},
      {"a unicode escape", R"(\u00e9)", "\xc3\xa9"},
      {"two bytes of UTF-8", "\xc3\xa9", "\xc3\xa9"},
      {"three bytes of UTF-8", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four bytes of UTF-8", "\xf0\x9f\x8e\xb8", "\xf0\x9f\x8e\xb8"},
      {"DEL, which stands as it is", "\x7f", "\x7f"},
      {"a raw tab", "\t", "", "control character U+0009 must be escaped", 0},
      {"a raw NUL", std::string(1, '\0'), "", "control character U+0000 must be escaped", 0},
      {"a raw unit separator", "\x1f", "", "control character U+001F must be escaped", 0},
      {"a stray continuation byte", "\x80", "", "invalid UTF-8", 0},
      {"a byte that starts nothing", "\xff", "", "invalid UTF-8", 0},
      {"an overlong form", "\xc0\xaf", "", "invalid UTF-8", 0},
      {"a surrogate in UTF-8", "\xed\xa0\x80", "", "invalid UTF-8", 0},
  };
  return kInsets;
}

// Runs of plain bytes before and after the inset: across zero, one and two
// word boundaries, ending inside or at the end of a word.
constexpr std::size_t kLongestRun = 17;
constexpr std::size_t kRunsAfter[] = {0, 1, 7, 8, 9};

std::string plain_run(std::size_t length, char first) {
  std::string run;
  for (std::size_t i = 0; i < length; ++i) run.push_back(static_cast<char>(first + i % 20));
  return run;
}

TEST(JsonStrings, ReaderFindsEveryByteThatIsNotPlainWhereverItStands) {
  for (const Inset& inset : insets()) {
    for (std::size_t before = 0; before <= kLongestRun; ++before) {
      for (std::size_t after : kRunsAfter) {
        SCOPED_TRACE(std::string(inset.name) + ", " + std::to_string(before) + " bytes before, " +
                     std::to_string(after) + " after");
        const std::string head = plain_run(before, 'a'), tail = plain_run(after, 'A');
        const std::string text = "\"" + head + inset.raw + tail + "\"";
        JsonReader reader(text);
        std::string value;
        reader.read_string(value);
        reader.finish();
        if (inset.error == nullptr) {
          ASSERT_FALSE(reader.failed()) << reader.error();
          EXPECT_EQ(value, head + inset.decoded + tail);
        } else {
          ASSERT_TRUE(reader.failed());
          EXPECT_THAT(reader.error(), HasSubstr(inset.error));
          const std::string at = "parse error at byte " + std::to_string(1 + before + inset.error_at) + ":";
          EXPECT_THAT(reader.error(), HasSubstr(at));
        }
      }
    }
  }
}

TEST(JsonStrings, ReaderFindsTheEndOfAStringCutShort) {
  for (std::size_t before = 0; before <= kLongestRun; ++before) {
    SCOPED_TRACE(before);
    const std::string text = "\"" + plain_run(before, 'a');
    JsonReader reader(text);
    std::string value;
    reader.read_string(value);
    ASSERT_TRUE(reader.failed());
    EXPECT_THAT(reader.error(), HasSubstr("unexpected end of input inside a string"));
  }
}

// Keys are views of the text unless they hold an escape; a key spelled with
// an escape is still the same key as its plain spelling, at any length.
TEST(JsonStrings, KeysWithAndWithoutEscapesAreTheSameKeys) {
  struct Case {
    const char* name;
    std::string json;
    const char* error;  // nullptr when it reads
  };
  const Case cases[] = {
      {"a long key, then the same through an escape", R"({"abcdefghijk":1,"abcdefgh\u0069jk":2})",
       R"(duplicate key "abcdefghijk")"},
      {"the escaped spelling first", R"({"abcdefgh\u0069jk":1,"abcdefghijk":2})", R"(duplicate key "abcdefghijk")"},
      {"an escaped quote inside a long key, twice", R"({"0123456789\"x":1,"0123456789\u0022x":2})",
       R"(duplicate key "0123456789\"x")"},
      {"keys that differ only after the first word", R"({"abcdefghij":1,"abcdefghik":2})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonReader reader(c.json);
    reader.begin_object();
    std::vector<std::string> keys;
    std::string_view key;
    while (reader.next_key(key)) {
      keys.emplace_back(key);
      reader.skip_value();
    }
    reader.finish();
    if (c.error == nullptr) {
      ASSERT_FALSE(reader.failed()) << reader.error();
      EXPECT_EQ(keys, (std::vector<std::string>{"abcdefghij", "abcdefghik"}));
    } else {
      ASSERT_TRUE(reader.failed());
      EXPECT_EQ(reader.error(), std::string(c.error) + " in an object");
    }
  }
}

// The writer escapes exactly what the document writer escapes, and refuses
// the same strings with the same words.
TEST(JsonStrings, WriterEscapesAsTheDocumentWriterWhereverTheByteStands) {
  std::vector<std::string> samples;
  for (const Inset& inset : insets()) samples.push_back(inset.decoded.empty() ? inset.raw : inset.decoded);
  for (const char* extra : {"\"", "\\", "\b", "\f", "\r", "\x01", "\xc3", "\xe2\x82", "\xf0\x9f\x8e"}) {
    samples.emplace_back(extra);
  }
  for (const std::string& sample : samples) {
    for (std::size_t before = 0; before <= kLongestRun; ++before) {
      for (std::size_t after : kRunsAfter) {
        const std::string text = plain_run(before, 'a') + sample + plain_run(after, 'A');
        SCOPED_TRACE(nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        std::string ours;
        JsonWriter writer(ours);
        writer.string(text);
        std::string reference;
        try {
          reference = nlohmann::json(text).dump();
        } catch (const nlohmann::json::type_error& refused) {
          ASSERT_FALSE(writer.result().ok());
          EXPECT_THAT(refused.what(), HasSubstr(writer.result().error().message()));
          continue;
        }
        ASSERT_TRUE(writer.result().ok()) << writer.result().error().message();
        EXPECT_EQ(ours, reference);
      }
    }
  }
}

TEST(JsonStrings, Utf8CheckFindsABadByteAfterAnyRunOfAscii) {
  const std::vector<std::pair<std::string, bool>> insets = {
      {"\xc3\xa9", true}, {"\xf0\x9f\x8e\xb8", true}, {"\x7f", true},  {"\x80", false},
      {"\xff", false},    {"\xc0\xaf", false},        {"\xc3", false}, {"\xed\xa0\x80", false},
  };
  for (const auto& [inset, valid] : insets) {
    for (std::size_t before = 0; before <= kLongestRun; ++before) {
      for (std::size_t after : kRunsAfter) {
        const std::string text = plain_run(before, 'a') + inset + plain_run(after, 'A');
        EXPECT_EQ(is_valid_utf8(text), valid) << before << " before, " << after << " after";
        EXPECT_TRUE(is_valid_utf8(valid_utf8(text)));
      }
    }
  }
}

// A catalog read back whole, whether its first entry is shorter or longer
// than the ones after it (the reader sizes its list from the first).
TEST(JsonStrings, CatalogsOfUnlikeEntriesReadBackWhole) {
  auto entry = [](std::size_t i, std::size_t title_length) {
    return SongEntry{"s-" + std::to_string(i), std::string(title_length, 't'), {}, "h", {}, {}, false, {}};
  };
  for (std::size_t first_title : {0u, 3u, 5000u}) {
    response::Catalog catalog;
    catalog.entries.push_back(entry(0, first_title));
    for (std::size_t i = 1; i < 300; ++i) catalog.entries.push_back(entry(i, i % 7 == 0 ? 900 : i % 40));
    std::string json;
    ASSERT_TRUE(append_json(Response{catalog}, json).ok());
    auto read = parse_response(json);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(*read, Response{catalog}) << "first title of " << first_title;
  }
}

}  // namespace
}  // namespace tavorin::sync
