// Requests and responses: their exact JSON, and how readers treat key order,
// unknown keys, repeated keys and numbers from other devices.
#include "lib/messages.h"

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavorin::sync {
namespace {

using ::testing::HasSubstr;

// The largest value an offset or size can carry. A double keeps only 53 bits of precision, so a
// reader or writer that passed this number through one would round it to 18446744073709551616 and
// fail the tests that use it.
constexpr std::uint64_t kMaxU64 = 18'446'744'073'709'551'615u;

// The values are positional, in the order in which the catalog JSON below names its keys. The four
// empty ones (artist, tab_hash, stems_version, details_version) are written as null, and
// ReadsEntriesThatComeBeforeTheType builds the same song from text that leaves those keys out. A
// changed value here has to be changed in both texts.
const SongEntry kSong{"s-1", "Blackbird", {}, "a1b2", {}, {}, false, {}};
// Mixes filled and empty fields, so that the round trip covers both. Only that test uses it, so
// its exact JSON is not pinned anywhere here.
const SourceEntry kSource{"src-1", "jellyfin", "Den", "http://den", {"http://alt"}, {}, {}, {}, "anna",
                          "u-1", false, "key"};

// Serves requests and responses alike, through the append_json overload for each.
template <class Message>
std::string json_of(const Message& message) {
  std::string out;
  auto written = append_json(message, out);
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so works only in
  // void functions. After a failed write the caller still gets whatever text is in out, with the
  // failure already recorded.
  EXPECT_TRUE(written.ok()) << written.error().message();
  return out;
}

// The writer: compact, "type" first, then the variant's keys in their order.
TEST(Messages, WritesTypeFirstThenKeysInOrder) {
  EXPECT_EQ(json_of(Request{request::Catalog{true}}), R"({"type":"catalog","unsplit":true})");
  // The offset must come out as all 20 digits of a plain integer, although it is beyond the signed
  // 64-bit range.
  EXPECT_EQ(json_of(Request{request::Song{"s-1", kMaxU64, "ab"}}),
            R"({"type":"song","id":"s-1","offset":18446744073709551615,"hash":"ab"})");
  // A hash that is not set is written as an explicit null. The reader also takes a missing key for
  // the same thing, but the writer always spells it out.
  EXPECT_EQ(json_of(Request{request::Song{"s-1", 0, {}}}),
            R"({"type":"song","id":"s-1","offset":0,"hash":null})");
  EXPECT_EQ(json_of(Request{request::Sources{}}), R"({"type":"sources"})");
  EXPECT_EQ(json_of(Request{request::Details{"s-1"}}), R"({"type":"details","id":"s-1"})");

  EXPECT_EQ(json_of(Response{response::Catalog{{kSong}}}),
            R"({"type":"catalog","entries":[{"song_id":"s-1","title":"Blackbird","artist":null,)"
            R"("audio_hash":"a1b2","tab_hash":null,"stems_version":null,"needs_split":false,)"
            R"("details_version":null}]})");
  EXPECT_EQ(json_of(Response{response::Song{1000, "ff", 400}}),
            R"({"type":"song","size":1000,"hash":"ff","offset":400})");
  EXPECT_EQ(json_of(Response{response::Missing{}}), R"({"type":"missing"})");
  // An empty list is still written as [], because a reader refuses a list response that has no
  // entries key.
  EXPECT_EQ(json_of(Response{response::Sources{{}}}), R"({"type":"sources","entries":[]})");
  // The details travel as a string holding JSON, not as a nested object. The inner quotes are
  // escaped and the space after the colon survives, so the receiver gets the same text byte for
  // byte.
  EXPECT_EQ(json_of(Response{response::Details{R"({"bpm": 120})"}}),
            R"({"type":"details","json":"{\"bpm\": 120}"})");
}

// Compares values, not text: a key misspelled in the same way by writer and reader would pass
// here, and only the exact JSON in the test above would catch it.
TEST(Messages, EveryVariantRoundTrips) {
  const Request requests[] = {request::Catalog{false}, request::Catalog{true},
                              request::Song{"s", kMaxU64, "h"}, request::Song{"s", 7, {}},
                              request::Sources{}, request::Details{"d"}};
  for (const Request& message : requests) {
    auto back = parse_request(json_of(message));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, message) << json_of(message);
  }
  // The details text holds a backslash followed by u00e9, six characters, not the letter they
  // stand for. The writer has to double the backslash; otherwise the reader would decode the
  // escape and give back different text.
  const Response responses[] = {response::Catalog{{kSong, kSong}}, response::Catalog{},
                                response::Song{kMaxU64, "h", kMaxU64}, response::Missing{},
                                response::Sources{{kSource}}, response::Details{"{\"a\":[\"\\u00e9\"]}"}};
  for (const Response& message : responses) {
    auto back = parse_response(json_of(message));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, message) << json_of(message);
  }
}

// One request text and the value it must read as; the name appears only in failure output.
struct RequestCase {
  const char* name;
  const char* json;
  Request expected;
};

TEST(Messages, ReadsRequestsWrittenDifferently) {
  // An absent key and a null both read as no hash, and an absent unsplit reads as false. The
  // offset -0 is accepted because its value is zero, while -1 is refused in the next test.
  const RequestCase cases[] = {
      {"type after the other keys", R"({"id":"s","offset":5,"hash":"h","type":"song"})",
       request::Song{"s", 5, "h"}},
      {"an extra unknown key", R"({"type":"details","id":"d","priority":{"x":[1,null]}})",
       request::Details{"d"}},
      {"unsplit absent", R"({"type":"catalog"})", request::Catalog{false}},
      {"hash null", R"({"type":"song","id":"s","offset":0,"hash":null})", request::Song{"s", 0, {}}},
      {"hash absent", R"({"type":"song","id":"s","offset":0})", request::Song{"s", 0, {}}},
      {"largest offset", R"({"type":"song","id":"s","offset":18446744073709551615})",
       request::Song{"s", kMaxU64, {}}},
      {"offset -0", R"({"type":"song","id":"s","offset":-0})", request::Song{"s", 0, {}}},
      {"sources with keys of a later version", R"({"kinds":["plex"],"type":"sources"})",
       request::Sources{}},
  };
  for (const auto& c : cases) {
    auto message = parse_request(c.json);
    // ASSERT ends the whole test at the first case that fails to parse, since the next line reads
    // the value and there would be none.
    ASSERT_TRUE(message.ok()) << c.name << ": " << message.error().message();
    EXPECT_EQ(*message, c.expected) << c.name;
  }
}

struct UnreadableCase {
  const char* name;
  const char* json;
  // RefusesUnreadableRequests looks for this text inside the message, but
  // ReadsEntriesThatComeBeforeTheType compares it with the whole message, so the cases there must
  // give the full wording.
  const char* error;  // part of the Failed message
};

TEST(Messages, RefusesUnreadableRequests) {
  // For offsets the form counts as well as the value: 1e3 equals 1000 and is still refused, and
  // 18446744073709551616 is one more than the largest that fits. A repeated key is an error even
  // when both values would be valid, so neither the first nor the last one wins.
  const UnreadableCase cases[] = {
      {"empty text", "", "unexpected end of input"},
      {"no type", R"({"id":"s"})", R"(a request without "type")"},
      {"unknown type", R"({"type":"delete","id":"s"})", R"(unknown request type "delete")"},
      {"a response's type", R"({"type":"missing"})", R"(unknown request type "missing")"},
      {"type not a string", R"({"type":1})", R"("type" of a request must be a string)"},
      {"type repeated", R"({"type":"song","type":"catalog"})", R"(duplicate key "type")"},
      {"key repeated", R"({"type":"details","id":"a","id":"b"})", R"(duplicate key "id")"},
      {"song without id", R"({"type":"song","offset":0})", R"(a song request needs the key "id")"},
      {"song without offset", R"({"type":"song","id":"s"})", R"(a song request needs the key "offset")"},
      {"negative offset", R"({"type":"song","id":"s","offset":-1})",
       R"("offset" in a song request must be an unsigned 64-bit integer, not the number -1)"},
      {"fractional offset", R"({"type":"song","id":"s","offset":1.5})", "not the number 1.5"},
      {"offset in exponent form", R"({"type":"song","id":"s","offset":1e3})", "unsigned 64-bit integer"},
      {"offset beyond 64 bits", R"({"type":"song","id":"s","offset":18446744073709551616})",
       "unsigned 64-bit integer"},
      {"offset as a string", R"({"type":"song","id":"s","offset":"5"})",
       "not a value of type string"},
      {"hash not a string", R"({"type":"song","id":"s","offset":0,"hash":5})", R"("hash")"},
      {"unsplit not a boolean", R"({"type":"catalog","unsplit":1})", R"("unsplit")"},
      {"details without id", R"({"type":"details"})", R"(a details request needs the key "id")"},
      {"not an object", R"("catalog")", "a request must be a JSON object, not string"},
      {"two objects", R"({"type":"sources"}{"type":"sources"})", "parse error"},
  };
  for (const auto& c : cases) {
    auto message = parse_request(c.json);
    ASSERT_FALSE(message.ok()) << c.name;
    EXPECT_EQ(message.error().kind(), SyncError::Kind::Failed) << c.name;
    EXPECT_THAT(message.error().message(), HasSubstr(c.error)) << c.name;
  }
}

TEST(Messages, RefusesUnreadableResponses) {
  // Entries are counted from 0, so "entry 1" is the second, and one bad entry refuses the whole
  // list. In the two-entry cases the first entry is valid, which shows that the error comes from
  // the second. A song response needs a string as its hash, although a song request may have null
  // there.
  const UnreadableCase cases[] = {
      {"song without hash", R"({"type":"song","size":3,"offset":0})",
       R"(a song response needs the key "hash")"},
      {"song with null hash", R"({"type":"song","size":3,"hash":null,"offset":0})",
       R"("hash" in a song response must be a string)"},
      {"negative size", R"({"type":"song","size":-3,"hash":"h","offset":0})", R"("size")"},
      {"catalog without entries", R"({"type":"catalog"})", R"(a catalog response needs the key "entries")"},
      {"entries not an array", R"({"type":"catalog","entries":{}})", R"("entries" in a catalog response must be an array)"},
      {"details without json", R"({"type":"details"})", R"(a details response needs the key "json")"},
      {"details json as an object", R"({"type":"details","json":{"bpm":1}})", R"("json")"},
      {"unknown type", R"({"type":"error"})", R"(unknown response type "error")"},
      {"a song entry without its title",
       R"({"type":"catalog","entries":[{"song_id":"a","title":"t","audio_hash":"h"},{"song_id":"b","audio_hash":"h"}]})",
       R"(entry 1 of "entries": a song entry needs the key "title")"},
      {"a repeated key inside an entry",
       R"({"type":"catalog","entries":[{"song_id":"a","song_id":"b","title":"t","audio_hash":"h"}]})",
       R"(duplicate key "song_id")"},
      {"a source without legacy_auth spoils the whole list",
       R"({"type":"sources","entries":[)"
       R"({"source_id":"1","kind":"plex","name":"n","address":"a","alternate_addresses":[],"legacy_auth":false,"secret":"s"},)"
       R"({"source_id":"2","kind":"plex","name":"n","address":"a","alternate_addresses":[],"secret":"s"}]})",
       R"(entry 1 of "entries": a source entry needs the key "legacy_auth")"},
      {"a source without alternate_addresses",
       R"({"type":"sources","entries":[{"source_id":"2","kind":"plex","name":"n","address":"a","legacy_auth":true,"secret":"s"}]})",
       R"(entry 0 of "entries": a source entry needs the key "alternate_addresses")"},
  };
  for (const auto& c : cases) {
    auto message = parse_response(c.json);
    ASSERT_FALSE(message.ok()) << c.name;
    EXPECT_THAT(message.error().message(), HasSubstr(c.error)) << c.name;
  }
}

// Unknown keys may hold anything, but not without end: nesting is limited.
TEST(Messages, RefusesJsonNestedTooDeeply) {
  // Brackets are opened and closed in equal number, so the text is well-formed at any depth and
  // can be refused only for its nesting. The outer object adds one level: nested(100) is 101
  // levels deep, within the limit of 128.
  auto nested = [](int depth) {
    return R"({"type":"sources","later":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(parse_request(nested(100)).ok());
  // Deep enough that a reader recursing once per level without a limit could run out of stack
  // instead of returning an error.
  auto deep = parse_request(nested(200'000));
  ASSERT_FALSE(deep.ok());
  EXPECT_THAT(deep.error().message(), HasSubstr("JSON nested deeper than 128 levels"));
}

// Entries may come before "type": they are read once the type is known, and
// judged after it, as if the whole object had been read first.
TEST(Messages, ReadsEntriesThatComeBeforeTheType) {
  const std::string entry = R"({"song_id":"s-1","title":"Blackbird","audio_hash":"a1b2"})";
  auto catalog = parse_response(R"({"entries":[)" + entry + "," + entry + R"(],"type":"catalog"})");
  ASSERT_TRUE(catalog.ok()) << catalog.error().message();
  // The extra parentheses keep the comma between the two songs from splitting the macro's
  // arguments; the preprocessor does not treat braces as grouping.
  EXPECT_EQ(*catalog, (Response{response::Catalog{{kSong, kSong}}}));

  // The type decides what is reported. With an unknown type the bad entry is never mentioned; with
  // "sources" the number in song_id is just an unknown key, so the complaint is the missing
  // source_id; with "song" the entries are ignored altogether.
  const UnreadableCase cases[] = {
      {"a bad entry before an unknown type", R"({"entries":[1],"type":"later"})", R"(unknown response type "later")"},
      {"a bad entry before the type", R"({"entries":[{"song_id":"a"}],"type":"catalog"})",
       R"(entry 0 of "entries": a song entry needs the key "title")"},
      {"entries of the wrong kind", R"({"entries":[{"song_id":1}],"type":"sources"})",
       R"(entry 0 of "entries": a source entry needs the key "source_id")"},
      {"a song's entries are not looked at, its size is", R"({"entries":[{"x":1}],"type":"song"})",
       R"(a song response needs the key "size")"},
  };
  for (const auto& c : cases) {
    auto message = parse_response(c.json);
    ASSERT_FALSE(message.ok()) << c.name;
    // Compares the whole message, so an error from the early look at the entries cannot show up
    // beside the expected one.
    EXPECT_EQ(message.error().message(), c.error) << c.name;
  }
}

// What the reader refuses anywhere in the text, inside keys it does not
// know too, and what it takes from escapes.
TEST(Messages, ChecksTheWholeTextStrictly) {
  // 400 nines are about 1e400, beyond the largest double of about 1.8e308. The string is a named
  // variable because the case below keeps only a pointer into it, which must stay valid through
  // the loop.
  const std::string huge_integer = R"({"type":"sources","later":)" + std::string(400, '9') + "}";
  const UnreadableCase cases[] = {
      {"a key repeated through an escape", R"({"type":"sources","a":1,"\u0061":2})", R"(duplicate key "a")"},
      {"a number too large for a double", R"({"type":"sources","later":[1e400]})", "parse error"},
      {"an integer too large for a double", huge_integer.c_str(),
       "parse error"},
      {"a lone low surrogate", R"({"type":"details","id":"\udc00"})", "parse error"},
      {"a high surrogate without its pair", R"({"type":"details","id":"\ud83d x"})", "parse error"},
      {"a raw control character", "{\"type\":\"details\",\"id\":\"a\tb\"}", "parse error"},
      {"an overlong UTF-8 form", "{\"type\":\"details\",\"id\":\"\xc0\xaf\"}", "parse error"},
      {"a comma before the brace", R"({"type":"sources",})", "parse error"},
      {"a leading zero", R"({"type":"song","id":"s","offset":01})", "parse error"},
      {"a broken byte order mark", "\xef\xbb{\"type\":\"sources\"}", "parse error"},
  };
  for (const auto& c : cases) {
    auto message = parse_request(c.json);
    ASSERT_FALSE(message.ok()) << c.name;
    EXPECT_THAT(message.error().message(), HasSubstr(c.error)) << c.name;
  }

  // A NUL byte does not end the text early.
  const std::string after_nul("{\"type\":\"sources\"}\0{", 20);
  // The string was built with an explicit length of 20, since a plain C string would end at the
  // NUL and leave a valid request.
  auto nul = parse_request(after_nul);
  ASSERT_FALSE(nul.ok());
  // The object fills bytes 0 to 17, so the NUL at byte 18 is the first thing that does not belong.
  EXPECT_THAT(nul.error().message(), HasSubstr("parse error at byte 18"));

  // A tiny number reads as zero and does no harm; a byte order mark is skipped.
  EXPECT_TRUE(parse_request(R"({"type":"sources","later":1e-400})").ok());
  EXPECT_TRUE(parse_request("\xef\xbb\xbf{\"type\":\"sources\"}").ok());
  // The two surrogate escapes combine into one character: 0x10000 + 0x3c * 0x400 + 0x3b8 =
  // U+1F3B8, which is the four bytes f0 9f 8e b8 in UTF-8. The escaped slash reads as a plain one.
  auto escaped = parse_request(R"({"type":"details","id":"\ud83c\udfb8 \u00e9\n\/"})");
  ASSERT_TRUE(escaped.ok()) << escaped.error().message();
  EXPECT_EQ(*escaped, (Request{request::Details{"\xf0\x9f\x8e\xb8 \xc3\xa9\n/"}}));
}

// An object with very many keys is still checked for a repeated one.
TEST(Messages, FindsARepeatedKeyAmongThousands) {
  // The closing brace is left off so that the same text can be finished in two ways, once without
  // and once with a repeated key.
  std::string text = R"({"type":"sources")";
  for (int i = 0; i < 20'000; ++i) text += ",\"k" + std::to_string(i) + "\":0";
  EXPECT_TRUE(parse_request(text + "}").ok());
  // k7 first stood near the start, thousands of keys earlier, so comparing only neighbouring keys
  // would miss it. Comparing each key with all earlier ones would take some 200 million
  // comparisons.
  auto repeated = parse_request(text + R"(,"k7":1})");
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().message(), R"(duplicate key "k7" in an object)");
}

TEST(Messages, WritingTextThatIsNotUtf8Fails) {
  std::string out;
  // The byte c3 announces a two-byte character whose second byte never comes. The writer must
  // report this as an error rather than put broken text or a replacement into the message.
  auto written = append_json(Response{response::Details{"\xc3"}}, out);
  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.error().message(), HasSubstr("UTF-8"));
}

}  // namespace
}  // namespace tavorin::sync
