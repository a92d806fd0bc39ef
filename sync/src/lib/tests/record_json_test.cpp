// The JSON form of song and source entries: exact output, and what a reader
// accepts from other devices, older ones included.
#include "lib/record_json.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavorin::sync {
namespace {

using ::testing::HasSubstr;

// Values are positional, in the order the keys are written: id, title, artist, audio hash, tab
// hash, stems version, split flag, details version. Nothing here equals an empty or false default,
// so a field dropped in writing or reading shows up as a mismatch.
SongEntry full_song() {
  return SongEntry{"s-1", "Blackbird", "The Beatles", "a1b2", "c3d4", "htdemucs:7", true, "v9"};
}

// Each {} leaves an optional string unset, which is written as null. The same entry is also what
// the reader must produce when those keys are absent, so it serves as the expected value in the
// reading cases.
SongEntry bare_song() { return SongEntry{"s-2", "Untitled", {}, "e5f6", {}, {}, false, {}}; }

SourceEntry full_source() {
  return SourceEntry{"src-1", "plex", "Living room", "https://10.0.0.2:32400",
                     {"https://203.0.113.9:32400", "https://relay.example:443"},
                     "https://dl", "https://tabs", "https://tabs/dl", "anna", "machine-7", true,
                     "token"};
}

// The first {} is the list of alternate addresses, written as [] and not null; the next five are
// unset optional strings.
SourceEntry bare_source() {
  return SourceEntry{"src-2", "subsonic", "Home", "http://nas", {}, {}, {}, {}, {}, {}, false, "pw"};
}

// Writing follows field order, is compact and writes every key, none as null.
TEST(RecordJson, WritesEveryKeyInFieldOrder) {
  // Comparing the whole text, not parsed values, is what pins the key order and the lack of
  // whitespace.
  EXPECT_EQ(*to_json_text(full_song()),
            R"({"song_id":"s-1","title":"Blackbird","artist":"The Beatles","audio_hash":"a1b2",)"
            R"("tab_hash":"c3d4","stems_version":"htdemucs:7","needs_split":true,"details_version":"v9"})");
  EXPECT_EQ(*to_json_text(bare_song()),
            R"({"song_id":"s-2","title":"Untitled","artist":null,"audio_hash":"e5f6",)"
            R"("tab_hash":null,"stems_version":null,"needs_split":false,"details_version":null})");
  EXPECT_EQ(*to_json_text(bare_source()),
            R"({"source_id":"src-2","kind":"subsonic","name":"Home","address":"http://nas",)"
            R"("alternate_addresses":[],"download_address":null,"tab_address":null,)"
            R"("tab_download_address":null,"username":null,"user_id":null,"legacy_auth":false,)"
            R"("secret":"pw"})");
}

TEST(RecordJson, RoundTripsEveryField) {
  SongEntry odd_text = full_song();
  // Covers what needs care in a JSON string: a two-byte and a four-byte UTF-8 character, quotes, a
  // backslash, a tab and a newline.
  odd_text.title = "Caf\xc3\xa9 \"quoted\" \\ tab\t line\n \xf0\x9f\x8e\xb8";
  for (const SongEntry& song : {full_song(), bare_song(), odd_text}) {
    auto text = to_json_text(song);
    ASSERT_TRUE(text.ok()) << text.error().message();
    auto back = parse_song_entry(*text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, song);
  }
  for (const SourceEntry& source : {full_source(), bare_source()}) {
    auto back = parse_source_entry(*to_json_text(source));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, source);
  }
}

TEST(RecordJson, WritingTextThatIsNotUtf8Fails) {
  SongEntry song = bare_song();
  // The byte 0xff occurs nowhere in valid UTF-8. The space after it matters: "b" is a hex digit
  // and would otherwise be taken into the escape.
  song.title = "bad \xff byte";
  auto text = to_json_text(song);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().kind(), SyncError::Kind::Failed);
  EXPECT_THAT(text.error().message(), HasSubstr("invalid UTF-8"));
}

struct SongReadCase {
  const char* name;
  const char* json;
  SongEntry expected;
};

// Entries from other devices, older ones and ones with keys we don't know.
TEST(RecordJson, ReadsSongEntriesFromOtherDevices) {
  // Absent optional strings read as unset and an absent needs_split reads as false. The unknown
  // key holds an object with an array inside, so the reader has to pass over a whole nested value,
  // not just a plain one.
  const SongReadCase cases[] = {
      {"older device without the three newer keys",
       R"({"song_id":"s-2","title":"Untitled","artist":null,"audio_hash":"e5f6","tab_hash":null})",
       bare_song()},
      {"artist absent", R"({"song_id":"s-2","title":"Untitled","audio_hash":"e5f6"})", bare_song()},
      {"any key order, unknown keys ignored",
       R"({"details_version":"v9","needs_split":true,"later_key":{"a":[1,2]},"stems_version":"htdemucs:7",)"
       R"("tab_hash":"c3d4","audio_hash":"a1b2","artist":"The Beatles","title":"Blackbird","song_id":"s-1"})",
       full_song()},
      {"whitespace between tokens",
       " {\n \"song_id\" : \"s-2\",\t\"title\":\"Untitled\", \"audio_hash\":\"e5f6\" } \n", bare_song()},
  };
  for (const auto& c : cases) {
    auto entry = parse_song_entry(c.json);
    // A failed ASSERT leaves the test function, so later cases don't run; the case name tells
    // which one stopped it.
    ASSERT_TRUE(entry.ok()) << c.name << ": " << entry.error().message();
    EXPECT_EQ(*entry, c.expected) << c.name;
  }
}

struct UnreadableCase {
  const char* name;
  const char* json;
  const char* error;  // part of the Failed message
};

TEST(RecordJson, RefusesMalformedSongEntries) {
  // A repeat is refused even when the first value was null, so checking whether the field is
  // already set would not be enough. Null is accepted for artist but not for needs_split. The
  // truncated text also lacks audio_hash, yet the parse error is what gets reported. In the last
  // case 0xc3 opens a two-byte character and 0x28 cannot continue it.
  const UnreadableCase cases[] = {
      {"missing title", R"({"song_id":"s","audio_hash":"h"})",
       R"(a song entry needs the key "title")"},
      {"missing audio_hash", R"({"song_id":"s","title":"t"})",
       R"(a song entry needs the key "audio_hash")"},
      {"repeated key", R"({"song_id":"s","title":"t","audio_hash":"h","title":"u"})",
       R"(duplicate key "title")"},
      {"repeated key, once null", R"({"song_id":"s","title":"t","audio_hash":"h","artist":null,"artist":"a"})",
       R"(duplicate key "artist")"},
      {"title not a string", R"({"song_id":"s","title":7,"audio_hash":"h"})",
       R"("title" in a song entry must be a string, not the number 7)"},
      {"artist not a string", R"({"song_id":"s","title":"t","audio_hash":"h","artist":false})",
       R"("artist" in a song entry must be a string or null, not a value of type boolean)"},
      {"needs_split null", R"({"song_id":"s","title":"t","audio_hash":"h","needs_split":null})",
       R"("needs_split" in a song entry must be true or false)"},
      {"needs_split a string", R"({"song_id":"s","title":"t","audio_hash":"h","needs_split":"yes"})",
       R"("needs_split" in a song entry must be true or false)"},
      {"not an object", R"(["s","t","h"])", "a song entry must be a JSON object, not array"},
      {"truncated", R"({"song_id":"s","title":"t")", "parse error"},
      {"text after the object", R"({"song_id":"s","title":"t","audio_hash":"h"} x)", "parse error"},
      {"invalid UTF-8", "{\"song_id\":\"s\",\"title\":\"\xc3\x28\",\"audio_hash\":\"h\"}", "parse error"},
  };
  for (const auto& c : cases) {
    auto entry = parse_song_entry(c.json);
    ASSERT_FALSE(entry.ok()) << c.name;
    EXPECT_EQ(entry.error().kind(), SyncError::Kind::Failed) << c.name;
    EXPECT_THAT(entry.error().message(), HasSubstr(c.error)) << c.name;
  }
}

// A source entry needs every key but the optional strings: without
// "alternate_addresses" or "legacy_auth" it is unreadable.
TEST(RecordJson, SourceEntriesNeedTheirListAndFlag) {
  struct Removal {
    const char* member;  // exactly as written, with its comma
    const char* error;
  };
  // "secret" is the last key written, so its text has no comma after it.
  const Removal removals[] = {
      {R"("alternate_addresses":[],)", R"(a source entry needs the key "alternate_addresses")"},
      {R"("legacy_auth":false,)", R"(a source entry needs the key "legacy_auth")"},
      {R"("secret":"pw")", R"(a source entry needs the key "secret")"},
  };
  for (const auto& removal : removals) {
    std::string text = *to_json_text(bare_source());
    const std::string member = removal.member;
    auto at = text.find(member);
    // Stops here if the writer's format no longer contains this text; erasing at npos would throw
    // instead.
    ASSERT_NE(at, std::string::npos) << member;
    text.erase(at, member.size());
    // Cutting the last member leaves "false,}". Dropping that comma keeps the text valid JSON, so
    // the error is about the missing key and not a parse error.
    if (text.ends_with(",}")) text.erase(text.size() - 2, 1);
    auto entry = parse_source_entry(text);
    ASSERT_FALSE(entry.ok()) << text;
    EXPECT_THAT(entry.error().message(), HasSubstr(removal.error));
  }

  // Newer optional keys may be missing, as from devices older than them.
  auto older = parse_source_entry(
      R"({"source_id":"src-2","kind":"subsonic","name":"Home","address":"http://nas",)"
      R"("alternate_addresses":[],"legacy_auth":false,"secret":"pw"})");
  ASSERT_TRUE(older.ok()) << older.error().message();
  // The five absent optional strings come back unset, just as if they had been written as null.
  EXPECT_EQ(*older, bare_source());

  // The number comes second, after a valid string, so checking only the first element of the list
  // would not catch it.
  auto mixed = parse_source_entry(
      R"({"source_id":"s","kind":"plex","name":"n","address":"a","alternate_addresses":["x",3],)"
      R"("legacy_auth":false,"secret":"pw"})");
  ASSERT_FALSE(mixed.ok());
  EXPECT_THAT(mixed.error().message(), HasSubstr("must hold strings only, not number"));
}

}  // namespace
}  // namespace tavorin::sync
