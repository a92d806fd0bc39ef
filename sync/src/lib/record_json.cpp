/*
 * Converts song and source entries to and from JSON objects. The writers emit a fixed key order,
 * while the readers first gather an object's members into numbered slots and then check them in
 * record order. Broken JSON stays a failure of the reader, and well-formed JSON of the wrong shape
 * is reported through ShapeError. SongEntryViewReader is a second way to read songs: it yields
 * views instead of owned strings and says only whether the entry fits. The slot numbers tie the
 * key tables to the code that uses them.
 */
#include "lib/record_json.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace tavorin::sync {
namespace {

// The fields of one object by key, in record order. Keys are matched by
// their index in `names`.
template <std::size_t N>
struct KnownFields {
  // Held by reference, so the table must outlive this object, as the constexpr tables here do.
  const std::array<std::string_view, N>& names;
  std::array<JsonField, N> values{};

  // Reads the object's members at `reader`, keeping the known ones. Keys
  // usually come in record order, so the one after the last is tried first.
  void read(JsonReader& reader) {
    reader.begin_object();
    std::string_view key;
    std::size_t expected = 0;
    while (reader.next_key(key)) {
      // A right guess costs one comparison. After "title" at 1 the guess is "artist" at 2; if
      // "tab_hash" comes instead, the search gives 4 and the next guess is 5. The bound keeps the
      // guess inside the table after the last key.
      const std::size_t index = expected < N && names[expected] == key ? expected : key_index(names, key);
      expected = index + 1;
      if (index < N) {
        values[index].read(reader);
      } else {
        // The value has to be consumed even when unwanted, or the next key would be looked for in
        // front of it.
        reader.skip_value();
      }
    }
  }
  JsonField& operator[](std::size_t index) { return values[index]; }
};

// Positions here are slot numbers that song_key_index and both song readers spell out as literals,
// so inserting or reordering keys means changing those too.
constexpr std::array<std::string_view, 8> kSongKeys = {
    "song_id", "title", "artist", "audio_hash", "tab_hash", "stems_version", "needs_split", "details_version"};

// The index of `key` in kSongKeys, or its size. The keys' lengths all
// differ, so the length picks the one candidate, compared at a length known
// here (no call for the comparison).
std::size_t song_key_index(std::string_view key) {
  // Compares N - 1 bytes, the literal without its terminator, and does not look at the key's size.
  // It may therefore be called only under the case for that length: "title" has N = 6, so five
  // bytes are read.
  auto matches = [key]<std::size_t N>(const char (&name)[N]) { return std::memcmp(key.data(), name, N - 1) == 0; };
  // Length alone decides nothing: "albums" has six bytes, is compared with "artist" and gives 8. A
  // new key as long as an existing one would need a second comparison in its case.
  switch (key.size()) {
    case 7: return matches("song_id") ? 0 : 8;
    case 5: return matches("title") ? 1 : 8;
    case 6: return matches("artist") ? 2 : 8;
    case 10: return matches("audio_hash") ? 3 : 8;
    case 8: return matches("tab_hash") ? 4 : 8;
    case 13: return matches("stems_version") ? 5 : 8;
    case 11: return matches("needs_split") ? 6 : 8;
    case 15: return matches("details_version") ? 7 : 8;
    default: return 8;
  }
}

constexpr std::array<std::string_view, 12> kSourceKeys = {
    "source_id", "kind", "name", "address", "alternate_addresses", "download_address",
    "tab_address", "tab_download_address", "username", "user_id", "legacy_auth", "secret"};
// Has to match the key's position in kSourceKeys, and the literal 4 used when the fields are
// checked.
constexpr std::size_t kAlternateAddresses = 4;

// "alternate_addresses" is read in place: the strings, or the kind of the
// first item that is not one.
struct StringList {
  std::vector<std::string> strings;
  std::optional<JsonKind> other_item;

  void read(JsonReader& reader) {
    reader.begin_array();
    while (reader.next_item()) {
      // After the first item that is not a string the rest are skipped, since the list will be
      // rejected anyway. For ["a", 3, "b"], strings holds only "a" and other_item the kind of 3.
      if (reader.peek() == JsonKind::string && !other_item) {
        reader.read_string(strings.emplace_back());
      } else {
        // Taken before skip_value moves the reader past the item.
        if (!other_item) other_item = reader.peek();
        reader.skip_value();
      }
    }
  }
};

// One entry as a whole JSON text.
template <class Entry>
Result<std::string> write_whole_text(const Entry& entry) {
  std::string out;
  JsonWriter writer(out);
  write_json(writer, entry);
  // The write calls return nothing, so a failure is kept in the writer and asked for once at the
  // end; the partial text is then dropped.
  if (auto written = writer.result(); !written) return std::move(written).error();
  return out;
}

}  // namespace

// Goes through the view so that both forms share one list of keys and give the same text.
void write_json(JsonWriter& writer, const SongEntry& entry) { write_json(writer, SongEntryView::of(entry)); }

void write_json(JsonWriter& writer, const SongEntryView& entry) {
  writer.begin_object();
  writer.key("song_id");
  writer.string(entry.song_id);
  writer.key("title");
  writer.string(entry.title);
  writer.key("artist");
  writer.optional_string(entry.artist);
  writer.key("audio_hash");
  writer.string(entry.audio_hash);
  writer.key("tab_hash");
  writer.optional_string(entry.tab_hash);
  writer.key("stems_version");
  writer.optional_string(entry.stems_version);
  writer.key("needs_split");
  writer.boolean(entry.needs_split);
  writer.key("details_version");
  writer.optional_string(entry.details_version);
  writer.end_object();
}

void write_json(JsonWriter& writer, const SourceEntry& entry) {
  writer.begin_object();
  writer.key("source_id");
  writer.string(entry.source_id);
  writer.key("kind");
  writer.string(entry.kind);
  writer.key("name");
  writer.string(entry.name);
  writer.key("address");
  writer.string(entry.address);
  writer.key("alternate_addresses");
  // An empty list is still written as an empty array, because reading requires the key.
  writer.begin_array();
  for (const std::string& address : entry.alternate_addresses) writer.string(address);
  writer.end_array();
  writer.key("download_address");
  writer.optional_string(entry.download_address);
  writer.key("tab_address");
  writer.optional_string(entry.tab_address);
  writer.key("tab_download_address");
  writer.optional_string(entry.tab_download_address);
  writer.key("username");
  writer.optional_string(entry.username);
  writer.key("user_id");
  writer.optional_string(entry.user_id);
  writer.key("legacy_auth");
  writer.boolean(entry.legacy_auth);
  writer.key("secret");
  writer.string(entry.secret);
  writer.end_object();
}

SongEntry read_song_entry(JsonReader& reader, ShapeError& shape) {
  SongEntry entry;
  if (!expect_object(reader, "a song entry", shape)) return entry;
  KnownFields<kSongKeys.size()> fields{kSongKeys};
  fields.read(reader);
  FieldChecks check("a song entry", shape);
  entry.song_id = check.string("song_id", fields[0]);
  entry.title = check.string("title", fields[1]);
  entry.artist = check.optional_string("artist", fields[2]);
  entry.audio_hash = check.string("audio_hash", fields[3]);
  entry.tab_hash = check.optional_string("tab_hash", fields[4]);
  // The last three keys are newer than some devices that send entries.
  entry.stems_version = check.optional_string("stems_version", fields[5]);
  entry.needs_split = check.boolean_or("needs_split", fields[6], false);
  entry.details_version = check.optional_string("details_version", fields[7]);
  return entry;
}

std::optional<SongEntryView> SongEntryViewReader::read(JsonReader& reader) {
  // Peeking consumes nothing, so a value that is not an object is still unread when none is
  // returned.
  if (reader.peek() != JsonKind::object) return std::nullopt;
  // Only the flag is reset. The other members may hold values from the previous entry, but these
  // never get out: a field that is absent or of the wrong kind is either ignored or makes the
  // entry unfit. Each scratch string is kept for reuse.
  for (Field& field : fields_) field.present = false;
  other_keys_.clear();
  reader.begin_object();
  std::string_view key;
  // Repeated keys are found here: a known one by its field, another among
  // the few others (copied, since an escaped key's memory is reused).
  while (reader.next_key_unchecked(key)) {
    const std::size_t index = song_key_index(key);
    if (index >= kSongKeys.size()) {
      if (std::find(other_keys_.begin(), other_keys_.end(), key) != other_keys_.end()) return std::nullopt;
      other_keys_.emplace_back(key);
      reader.skip_value();
      continue;
    }
    Field& field = fields_[index];
    // With "title" given twice, the second one finds the flag set and the read ends before its
    // value.
    if (field.present) return std::nullopt;
    field.present = true;
    field.kind = reader.peek();
    switch (field.kind) {
      // Each field decodes into its own scratch, so the escapes of one text cannot overwrite
      // another that the entry still views.
      case JsonKind::string: field.text = reader.read_string_view(field.scratch); break;
      case JsonKind::boolean: field.boolean = reader.read_boolean(); break;
      // The kind is kept although the value is skipped: null later reads as none for an optional
      // string, while a number, array or object makes the entry unfit when its key is known.
      default: reader.skip_value(); break;
    }
  }
  // Comes before the checks because after broken JSON the fields hold only what was read up to the
  // break.
  if (reader.failed()) return std::nullopt;
  bool fits = true;
  // Both helpers can only turn fits from true to false, so one test at the end covers all fields,
  // and a text returned for an unfit field is discarded there.
  auto required = [&](const Field& field) {
    fits = fits && field.present && field.kind == JsonKind::string;
    return field.text;
  };
  auto optional = [&](const Field& field) -> std::optional<std::string_view> {
    if (!field.present || field.kind == JsonKind::null) return std::nullopt;
    fits = fits && field.kind == JsonKind::string;
    return field.text;
  };
  SongEntryView entry;
  entry.song_id = required(fields_[0]);
  entry.title = required(fields_[1]);
  entry.artist = optional(fields_[2]);
  entry.audio_hash = required(fields_[3]);
  entry.tab_hash = optional(fields_[4]);
  entry.stems_version = optional(fields_[5]);
  // This key may be missing but not null: a null "needs_split" makes the entry unfit, whereas a
  // null "artist" reads as none.
  fits = fits && (!fields_[6].present || fields_[6].kind == JsonKind::boolean);
  entry.needs_split = fields_[6].present && fields_[6].boolean;
  entry.details_version = optional(fields_[7]);
  if (!fits) return std::nullopt;
  return entry;
}

SourceEntry read_source_entry(JsonReader& reader, ShapeError& shape) {
  SourceEntry entry;
  if (!expect_object(reader, "a source entry", shape)) return entry;
  KnownFields<kSourceKeys.size()> fields{kSourceKeys};
  StringList alternates;
  // The list is read where it stands; its field only records that it was there.
  reader.begin_object();
  std::string_view key;
  while (reader.next_key(key)) {
    // Ends at the table's size for an unknown key, which is then skipped below.
    std::size_t index = 0;
    while (index < kSourceKeys.size() && kSourceKeys[index] != key) ++index;
    // Only an array is read in place. Any other kind goes through the field's own read, so that
    // the check below can report what was found.
    if (index == kAlternateAddresses && reader.peek() == JsonKind::array) {
      // Set by hand because the list reader consumes the value; otherwise the check for a required
      // key would find it absent.
      fields[index].present = true;
      fields[index].kind = JsonKind::array;
      alternates.read(reader);
    } else if (index < kSourceKeys.size()) {
      fields[index].read(reader);
    } else {
      reader.skip_value();
    }
  }
  FieldChecks check("a source entry", shape);
  entry.source_id = check.string("source_id", fields[0]);
  entry.kind = check.string("kind", fields[1]);
  entry.name = check.string("name", fields[2]);
  entry.address = check.string("address", fields[3]);
  // The list is filled only when the key is there, holds an array and that array holds nothing but
  // strings. In the other cases it stays empty and the entry is reported as unfit.
  if (check.required("alternate_addresses", fields[4])) {
    if (fields[4].kind != JsonKind::array) {
      check.wrong_type("alternate_addresses", fields[4], "an array");
    } else if (alternates.other_item) {
      shape.set(std::string("\"alternate_addresses\" in a source entry must hold strings only, not ") +
                json_kind_name(*alternates.other_item));
    } else {
      entry.alternate_addresses = std::move(alternates.strings);
    }
  }
  entry.download_address = check.optional_string("download_address", fields[5]);
  entry.tab_address = check.optional_string("tab_address", fields[6]);
  entry.tab_download_address = check.optional_string("tab_download_address", fields[7]);
  entry.username = check.optional_string("username", fields[8]);
  entry.user_id = check.optional_string("user_id", fields[9]);
  // Takes no fallback, unlike "needs_split" in a song entry, because this key is required.
  entry.legacy_auth = check.boolean("legacy_auth", fields[10]);
  entry.secret = check.string("secret", fields[11]);
  return entry;
}

Result<std::string> to_json_text(const SongEntry& entry) { return write_whole_text(entry); }

Result<std::string> to_json_text(const SourceEntry& entry) { return write_whole_text(entry); }

// Here and in parse_source_entry both kinds of failure become a failed Result, so a partly filled
// entry never reaches the caller.
Result<SongEntry> parse_song_entry(std::string_view text) {
  return read_whole_text<SongEntry>(text, read_song_entry);
}

Result<SourceEntry> parse_source_entry(std::string_view text) {
  return read_whole_text<SourceEntry>(text, read_source_entry);
}

}  // namespace tavorin::sync
