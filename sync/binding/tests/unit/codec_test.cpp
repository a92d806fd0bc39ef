// The byte encoding: exact bytes of the values the host relies on, round trips
// of every record, and each decoder failure with its message.
#include "binding/codec.h"
#include "binding/encoded_catalog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tavorin::binding {
namespace {

using sync::SongEntry;
using sync::SourceEntry;
using sync::SyncError;
using Bytes = std::vector<uint8_t>;

// Lowers through the real buffer type and copies out the bytes, so the expectations below see
// exactly what would cross to the host.
template <class T>
Bytes encode(const T& value) {
  return take_buffer(lower(value));
}

// lift has to use up the whole buffer: a value followed by spare bytes fails with the junk data
// error instead of decoding.
template <class T>
T decode(const Bytes& bytes) {
  return lift<T>(make_buffer(bytes));
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(CodecTest, ExactBytesOfKeysAndErrors) {
  Bytes key(32, 0xAB);
  // A byte vector carries its length in front as four big-endian bytes: 32 is 0x20, and 4 + 32
  // gives the 36 bytes checked next.
  Bytes wire = encode(key);
  ASSERT_EQ(wire.size(), 36u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0, 0, 0, 0x20}));
  EXPECT_EQ(Bytes(wire.begin() + 4, wire.end()), key);

  EXPECT_EQ(encode(SyncError::not_found()), (Bytes{0, 0, 0, 4}));
  EXPECT_EQ(encode(SyncError::failed("x")), (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0x78}));
  EXPECT_EQ(encode(std::optional<std::string>{}), (Bytes{0}));
  // The length counts UTF-8 bytes, not characters: tag 1 for present, then length 2 for the single
  // letter, then C3 A9.
  EXPECT_EQ(encode(std::optional<std::string>{"é"}), (Bytes{1, 0, 0, 0, 2, 0xC3, 0xA9}));
  EXPECT_EQ(encode(uint16_t{0x0102}), (Bytes{1, 2}));
  // Signed integers travel as big-endian two's complement, so -2 is 0xFFFFFFFE.
  EXPECT_EQ(encode(int32_t{-2}), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(encode(uint64_t{1}), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(encode(true), (Bytes{1}));
}

TEST(CodecTest, RecordsAndErrorsRoundTrip) {
  SongEntry full{"id-1", "Título", "Artist", "aa", "bb", "model:7", true, "v3"};
  // Leaves out each optional that the entry above fills in, so the round trip covers both tags of
  // every optional field. Its exact bytes are checked at the end of the test.
  SongEntry sparse{"id-2", "", std::nullopt, "cc", std::nullopt, std::nullopt, false, std::nullopt};
  SourceEntry source{"s1", "plex", "Home", "https://a", {"https://b", "https://c"}, "dl", std::nullopt,
                     "tdl", "me", std::nullopt, true, "secret"};
  EXPECT_EQ(decode<std::vector<SongEntry>>(encode(std::vector{full, sparse})), (std::vector{full, sparse}));
  EXPECT_EQ(decode<std::vector<SourceEntry>>(encode(std::vector{source})), std::vector{source});
  EXPECT_EQ(decode<std::vector<SongEntry>>(encode(std::vector<SongEntry>{})), std::vector<SongEntry>{});
  for (const SyncError& error : {SyncError::failed("disk full"), SyncError::failed(""), SyncError::unreachable(),
                                 SyncError::not_allowed(), SyncError::not_found(), SyncError::old_version()}) {
    EXPECT_EQ(decode<SyncError>(encode(error)), error) << error.display();
  }
  // Fields in order, each absent optional a single 0 tag, no padding.
  EXPECT_EQ(encode(sparse), (Bytes{0, 0, 0, 4, 'i', 'd', '-', '2', 0, 0, 0, 0, 0, 0, 0, 0, 2, 'c', 'c', 0, 0, 0, 0}));
}

struct DecodeFailure {
  const char* what;
  // Wraps decode for one type and drops the value, so decoders of different types fit in one
  // table.
  std::function<void(const Bytes&)> decode;
  Bytes bytes;
  std::string message;
};

TEST(CodecTest, DecoderFailuresCarryTheirMessages) {
  auto as_bool = [](const Bytes& b) { decode<bool>(b); };
  // Well-formed lengths are not enough, the text must be strict UTF-8: ED A0 80 would be the
  // surrogate U+D800, and C0 AF is a two-byte spelling of the one-byte character 0x2F.
  auto as_string = [](const Bytes& b) { decode<std::string>(b); };
  auto as_u32 = [](const Bytes& b) { decode<uint32_t>(b); };
  auto as_opt = [](const Bytes& b) { decode<std::optional<std::string>>(b); };
  auto as_bytes = [](const Bytes& b) { decode<std::vector<uint8_t>>(b); };
  // The count is checked only for its sign. 0x7FFFFFFF passes, and the failure comes from the
  // first element, which finds 0 bytes where its 4-byte length should be. Reserving room for the
  // whole count beforehand could fail with something other than a LiftError.
  auto as_strings = [](const Bytes& b) { decode<std::vector<std::string>>(b); };
  // Variant indexes run from 1 to 5, so 0 and 6 are the nearest values outside the range on either
  // side.
  auto as_error = [](const Bytes& b) { decode<SyncError>(b); };
  // Ten zero bytes get as far as the fourth field: two string lengths take 4 each and the absent
  // artist's tag takes 1, which leaves 1 byte for the next 4-byte length.
  auto as_song = [](const Bytes& b) { decode<SongEntry>(b); };
  std::vector<DecodeFailure> cases = {
      {"bool 2", as_bool, {2}, "unexpected byte for Boolean"},
      {"option tag 2", as_opt, {2}, "unexpected tag byte for Option"},
      {"one junk byte", as_u32, {0, 0, 0, 1, 9}, "junk data left in buffer after lifting (count: 1)"},
      {"short integer", as_u32, {0, 0}, "not enough bytes remaining in buffer (2 < 4)"},
      {"empty buffer", as_bool, {}, "not enough bytes remaining in buffer (0 < 1)"},
      {"short string", as_string, {0, 0, 0, 5, 'a', 'b'}, "not enough bytes remaining in buffer (2 < 5)"},
      {"negative length", as_string, {0xFF, 0xFF, 0xFF, 0xFF}, "unexpected negative length for String"},
      {"negative count", as_strings, {0x80, 0, 0, 0}, "unexpected negative count for Sequence"},
      {"huge count", as_strings, {0x7F, 0xFF, 0xFF, 0xFF}, "not enough bytes remaining in buffer (0 < 4)"},
      {"short bytes", as_bytes, {0, 0, 0, 3, 1}, "not enough bytes remaining in buffer (1 < 3)"},
      {"bad UTF-8", as_string, {0, 0, 0, 1, 0xFF}, "invalid UTF-8 in String"},
      {"surrogate", as_string, {0, 0, 0, 3, 0xED, 0xA0, 0x80}, "invalid UTF-8 in String"},
      {"overlong", as_string, {0, 0, 0, 2, 0xC0, 0xAF}, "invalid UTF-8 in String"},
      {"nested in option", as_opt, {1, 0, 0, 0, 1, 0x80}, "invalid UTF-8 in String"},
      {"error index 0", as_error, {0, 0, 0, 0}, "unexpected variant index for SyncError (0)"},
      {"error index 6", as_error, {0, 0, 0, 6}, "unexpected variant index for SyncError (6)"},
      {"record cut short", as_song, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "not enough bytes remaining in buffer (1 < 4)"},
  };
  for (const auto& c : cases) {
    try {
      c.decode(c.bytes);
      // Reached only when decoding succeeds. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << c.what << ": decoded";
    } catch (const LiftError& error) {
      EXPECT_EQ(error.what(), c.message) << c.what;
    }
  }
}

// A value written across many growths of its buffer comes out as one buffer
// exactly its length, holding each element's bytes in order.
TEST(CodecTest, LongValuesLowerIntoABufferOfTheirLength) {
  std::vector<SongEntry> songs;
  // The list opens with its element count, 0x13 * 256 + 0x88 = 5000, and the elements follow with
  // nothing between them, so joining their single encodings gives the expected bytes.
  Bytes expected{0, 0, 0x13, 0x88};  // 5000
  for (int i = 0; i < 5000; ++i) {
    // The ids grow from 6 to 9 characters, so an entry takes 98 to 101 bytes and the whole list
    // about half a megabyte.
    songs.push_back({"song-" + std::to_string(i), "Title", std::nullopt, std::string(64, 'a'), std::nullopt,
                     std::nullopt, i % 2 == 0, "v1"});
    Bytes one = encode(songs.back());
    expected.insert(expected.end(), one.begin(), one.end());
  }
  TavorinSyncBuffer lowered = lower(songs);
  // Has to be read before take_buffer gets the buffer. Equal values mean that no spare room from
  // growing is handed out.
  EXPECT_EQ(lowered.capacity, lowered.length);
  EXPECT_EQ(take_buffer(lowered), expected);
  EXPECT_EQ(decode<std::vector<SongEntry>>(expected), songs);
}

TEST(CodecTest, ValidUtf8IsAccepted) {
  // The last two are four-byte sequences, and F4 8F BF BF is U+10FFFF, the highest code point
  // there is, so the validator's upper bound must include it.
  for (std::string text : {"", "plain", "Grüße", "日本語", "\xF0\x9F\x8E\xB8", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_EQ(decode<std::string>(encode(text)), text);
  }
}

TEST(CodecTest, RawStringsAreTheBytesThemselves) {
  // No length goes in front: three bytes come out here, where encode would give seven for the same
  // string.
  Bytes raw = take_buffer(lower_raw_string("abc"));
  EXPECT_EQ(raw, text_bytes("abc"));
  EXPECT_EQ(lift_raw_string(empty_buffer()), "");
  // Top-level strings are taken as they are, without validation.
  EXPECT_EQ(lift_raw_string(make_buffer(Bytes{0xFF})), "\xFF");
}

// A catalog encoded while it is read has the bytes its lowered vector has;
// a second count() starts it over, and one given nothing is an empty list.
TEST(EncodedCatalogTest, HasTheBytesOfTheLoweredCatalog) {
  const SongEntry plain{"a", "A", std::nullopt, "h", std::nullopt, std::nullopt, false, std::nullopt};
  // The quote and the two-byte letter in the id have to arrive as plain bytes, with no escaping.
  const SongEntry full{"b\"\xC3\xA9", "B", "ar", std::string(64, 'f'), "tab", "stems", true, "details"};
  // The last catalog puts the full entry between two sparse ones, so its optional fields must not
  // carry over into the entry after it.
  const std::vector<std::vector<SongEntry>> catalogs = {{}, {plain}, {plain, full, plain}};
  for (const auto& songs : catalogs) {
    SCOPED_TRACE(songs.size());
    EncodedCatalog encoded;
    // Announces 7 entries but gets only one, so the restart is tried on a list that is still
    // incomplete.
    encoded.count(7);
    encoded.entry(sync::SongEntryView::of(full));  // dropped by the next count()
    // The count goes first because it leads the encoding; the entries are then appended in the
    // order they are given.
    encoded.count(songs.size());
    for (const SongEntry& song : songs) encoded.entry(sync::SongEntryView::of(song));
    EXPECT_EQ(take_buffer(encoded.release()), encode(songs));
  }
  // Released without any count(), it must still produce the four-byte count of 0, since a buffer
  // with no bytes would not decode as a list.
  EncodedCatalog untouched;
  EXPECT_EQ(take_buffer(untouched.release()), encode(std::vector<SongEntry>{}));
}

}  // namespace
}  // namespace tavorin::binding
