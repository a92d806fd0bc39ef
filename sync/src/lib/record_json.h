// The JSON form of SongEntry and SourceEntry inside peer messages.
//
// Writing: compact, keys in field order, every key present, none as null.
// Reading: keys in any order, unknown keys ignored, a repeated key or a value
// of the wrong type unreadable. Required keys: "song_id", "title" and
// "audio_hash" of a song entry; every key of a source entry except the
// optional strings. Absent or null optional strings read as none; an absent
// "needs_split" reads as false.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "lib/json_fields.h"
#include "lib/json_reader.h"
#include "lib/json_writer.h"
#include "lib/records.h"
#include "lib/song_entry_view.h"
#include "lib/result.h"

namespace tavorin::sync {

// One entry as the writer's next value.
void write_json(JsonWriter& writer, const SongEntry& entry);
void write_json(JsonWriter& writer, const SongEntryView& entry);
void write_json(JsonWriter& writer, const SourceEntry& entry);

// The entry at `reader` (one element of a message's "entries"). When it is
// well-formed JSON but not an entry, `shape` says why and the result is to
// be dropped; failures of the JSON itself stay in `reader`.
SongEntry read_song_entry(JsonReader& reader, ShapeError& shape);
SourceEntry read_source_entry(JsonReader& reader, ShapeError& shape);

// Reads song entries as views, for a reader that passes each on at once:
// texts are views of the JSON text, or of the reader's own memory where
// they hold escapes, which it keeps from entry to entry.
class SongEntryViewReader {
 public:
  // The entry at `reader` as read_song_entry reads it, valid until the next
  // call; none when the value is not a song entry (read_song_entry says
  // why) or not readable JSON (the reader says why; a key given twice in
  // the entry is found here, and the reader is then left where it stands).
  std::optional<SongEntryView> read(JsonReader& reader);

 private:
  struct Field {
    bool present = false;
    JsonKind kind = JsonKind::null;
    bool boolean = false;
    std::string_view text;
    std::string scratch;
  };
  std::array<Field, 8> fields_;
  std::vector<std::string> other_keys_;  // the unknown keys of an entry
};

// Whole JSON texts. Writing fails only for a string that is not UTF-8.
Result<std::string> to_json_text(const SongEntry& entry);
Result<std::string> to_json_text(const SourceEntry& entry);
Result<SongEntry> parse_song_entry(std::string_view text);
Result<SourceEntry> parse_source_entry(std::string_view text);

// A whole text read by `read` (one of the readers above, or a message's):
// the JSON's own failure first, then the shape's.
template <class Value, class Read>
Result<Value> read_whole_text(std::string_view text, Read read) {
  JsonReader reader(text);
  ShapeError shape;
  Value value = read(reader, shape);
  reader.finish();
  if (reader.failed()) return SyncError::failed(reader.error());
  if (shape) return SyncError::failed(shape.text());
  return value;
}

}  // namespace tavorin::sync
