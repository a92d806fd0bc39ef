#include "lib/messages.h"

#include <algorithm>
#include <array>
#include <utility>

#include "lib/json_fields.h"
#include "lib/json_reader.h"
#include "lib/json_writer.h"
#include "lib/record_json.h"

namespace tavorin::sync {
namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

void begin_typed(JsonWriter& writer, std::string_view type) {
  writer.begin_object();
  writer.key("type");
  writer.string(type);
}

// Once the first of `count` entries is written, the text takes room for
// the others as long as it, so that a list of like entries is not regrown
// and copied.
template <class Entry>
void write_entry(JsonWriter& writer, const Entry& entry, std::size_t index, std::size_t count) {
  const std::size_t start = writer.size();
  write_json(writer, entry);
  if (index == 0) writer.reserve_more((writer.size() - start + 1) * (std::max<std::size_t>(count, 1) - 1) + 2);
}

template <class Entry>
void write_entries(JsonWriter& writer, const std::vector<Entry>& entries) {
  writer.key("entries");
  writer.begin_array();
  for (std::size_t index = 0; index < entries.size(); ++index) write_entry(writer, entries[index], index, entries.size());
  writer.end_array();
}

void write_message(JsonWriter& writer, const Request& message) {
  std::visit(Overloaded{
                 [&](const request::Catalog& catalog) {
                   begin_typed(writer, "catalog");
                   writer.key("unsplit");
                   writer.boolean(catalog.unsplit);
                 },
                 [&](const request::Song& song) {
                   begin_typed(writer, "song");
                   writer.key("id");
                   writer.string(song.id);
                   writer.key("offset");
                   writer.unsigned_integer(song.offset);
                   writer.key("hash");
                   writer.optional_string(song.hash);
                 },
                 [&](const request::Sources&) { begin_typed(writer, "sources"); },
                 [&](const request::Details& details) {
                   begin_typed(writer, "details");
                   writer.key("id");
                   writer.string(details.id);
                 },
             },
             message);
  writer.end_object();
}

void write_message(JsonWriter& writer, const Response& message) {
  std::visit(Overloaded{
                 [&](const response::Catalog& catalog) {
                   begin_typed(writer, "catalog");
                   writer.key("entries");
                   writer.begin_array();
                   for (std::size_t index = 0; index < catalog.entries.size(); ++index) {
                     write_entry(writer, SongEntryView::of(catalog.entries[index]), index, catalog.entries.size());
                   }
                   writer.end_array();
                 },
                 [&](const response::Song& song) {
                   begin_typed(writer, "song");
                   writer.key("size");
                   writer.unsigned_integer(song.size);
                   writer.key("hash");
                   writer.string(song.hash);
                   writer.key("offset");
                   writer.unsigned_integer(song.offset);
                 },
                 [&](const response::Missing&) { begin_typed(writer, "missing"); },
                 [&](const response::Sources& sources) {
                   begin_typed(writer, "sources");
                   write_entries(writer, sources.entries);
                 },
                 [&](const response::Details& details) {
                   begin_typed(writer, "details");
                   writer.key("json");
                   writer.string(details.json);
                 },
             },
             message);
  writer.end_object();
}

}  // namespace

CatalogResponseWriter::CatalogResponseWriter(std::string& out) : writer_(out) {
  begin_typed(writer_, "catalog");
  writer_.key("entries");
  writer_.begin_array();
}

void CatalogResponseWriter::entry(const SongEntryView& entry) {
  write_entry(writer_, entry, written_++, expected_);
}

Result<void> CatalogResponseWriter::finish() {
  writer_.end_array();
  writer_.end_object();
  return writer_.result();
}

namespace {

template <class Message>
Result<void> append_message(const Message& message, std::string& out) {
  JsonWriter writer(out);
  write_message(writer, message);
  return writer.result();
}

// The message's "type", which may stand anywhere among the keys: false,
// with the error set, when it is missing or not a string.
bool check_type(const JsonField& type, std::string_view what, ShapeError& shape) {
  if (!type.present) {
    shape.set(std::string(what) + " without \"type\"");
    return false;
  }
  if (type.kind != JsonKind::string) {
    shape.set("\"type\" of " + std::string(what) + " must be a string, not " + json_kind_name(type.kind));
    return false;
  }
  return true;
}

void unknown_type(const std::string& type, std::string_view what, ShapeError& shape) {
  shape.set("unknown " + std::string(what) + " type " + json_string_literal(type));
}

constexpr std::array<std::string_view, 5> kRequestKeys = {"type", "unsplit", "id", "offset", "hash"};

Request read_request(JsonReader& reader, ShapeError& shape) {
  if (!expect_object(reader, "a request", shape)) return {};
  std::array<JsonField, kRequestKeys.size()> fields{};
  reader.begin_object();
  std::string_view key;
  while (reader.next_key(key)) {
    const std::size_t index = key_index(kRequestKeys, key);
    if (index < fields.size()) {
      fields[index].read(reader);
    } else {
      reader.skip_value();
    }
  }
  auto& [type, unsplit, id, offset, hash] = fields;
  if (!check_type(type, "a request", shape)) return {};
  if (type.string == "catalog") {
    return request::Catalog{FieldChecks("a catalog request", shape).boolean_or("unsplit", unsplit, false)};
  }
  if (type.string == "song") {
    FieldChecks check("a song request", shape);
    request::Song song;
    song.id = check.string("id", id);
    song.offset = check.unsigned_integer("offset", offset);
    song.hash = check.optional_string("hash", hash);
    return song;
  }
  if (type.string == "sources") return request::Sources{};
  if (type.string == "details") return request::Details{FieldChecks("a details request", shape).string("id", id)};
  unknown_type(type.string, "request", shape);
  return {};
}

constexpr std::array<std::string_view, 6> kResponseKeys = {"type", "size", "hash", "offset", "json", "entries"};
constexpr std::size_t kEntries = 5;

// "entries" of a catalog or sources response, read where it stands.
template <class Entry>
struct EntryList {
  JsonField field;  // present, and what it was when not an array
  std::vector<Entry> entries;

  template <class ReadEntry>
  void read(JsonReader& reader, ReadEntry read_entry, ShapeError& shape) {
    if (reader.peek() != JsonKind::array) {
      field.read(reader);
      return;
    }
    field.present = true;
    field.kind = JsonKind::array;
    reader.begin_array();
    for (std::size_t index = 0; reader.next_item(); ++index) {
      ShapeError entry_shape;
      const std::size_t entry_start = reader.offset();
      Entry entry = read_entry(reader, entry_shape);
      if (entry_shape) {
        shape.set("entry " + std::to_string(index) + " of \"entries\": " + entry_shape.text());
      } else if (!shape) {
        if (index == 0) reserve_like_first(reader, reader.offset() - entry_start);
        entries.push_back(std::move(entry));
      }
    }
  }

  // Room for as many entries as the rest of the text holds if they are as
  // long as the first: a list of like entries is not regrown and moved. A
  // sender gains nothing by it: the same text, filled with entries like
  // the first, would take that room anyway.
  void reserve_like_first(const JsonReader& reader, std::size_t first_length) {
    if (first_length == 0) return;
    entries.reserve(1 + reader.remaining() / first_length);
  }

  // The entries, once every member has been read.
  std::vector<Entry> checked(std::string_view what, ShapeError& shape) {
    FieldChecks check(what, shape);
    if (!check.required("entries", field)) return {};
    if (field.kind != JsonKind::array) check.wrong_type("entries", field, "an array");
    return std::move(entries);
  }
};

Response read_response(JsonReader& reader, ShapeError& shape) {
  if (!expect_object(reader, "a response", shape)) return {};
  std::array<JsonField, kResponseKeys.size()> fields{};
  EntryList<SongEntry> songs;
  EntryList<SourceEntry> sources;
  // Entries that come before "type" are kept as text and read once the type
  // is known. Their errors, from that second reading, come after every
  // error in the members around them, as in a reader that checks the shape
  // of a whole parsed text.
  ShapeError entries_shape;
  std::string_view deferred_entries;
  bool entries_deferred = false;
  reader.begin_object();
  std::string_view key;
  while (reader.next_key(key)) {
    const std::size_t index = key_index(kResponseKeys, key);
    if (index == kEntries) {
      const JsonField& type = fields[0];
      if (!type.present) {
        deferred_entries = reader.raw_value();
        entries_deferred = true;
      } else if (type.kind == JsonKind::string && type.string == "catalog") {
        songs.read(reader, read_song_entry, entries_shape);
      } else if (type.kind == JsonKind::string && type.string == "sources") {
        sources.read(reader, read_source_entry, entries_shape);
      } else {
        reader.skip_value();
      }
    } else if (index < fields.size()) {
      fields[index].read(reader);
    } else {
      reader.skip_value();
    }
  }
  auto& [type, size, hash, offset, json, unused] = fields;
  (void)unused;
  if (!check_type(type, "a response", shape)) return {};
  auto read_deferred = [&](auto& list, auto read_entry) {
    if (!entries_deferred || reader.failed()) return;
    JsonReader again(deferred_entries);
    list.read(again, read_entry, entries_shape);
  };
  if (type.string == "catalog") {
    read_deferred(songs, read_song_entry);
    shape.set_from(entries_shape);
    return response::Catalog{songs.checked("a catalog response", shape)};
  }
  if (type.string == "song") {
    FieldChecks check("a song response", shape);
    response::Song song;
    song.size = check.unsigned_integer("size", size);
    song.hash = check.string("hash", hash);
    song.offset = check.unsigned_integer("offset", offset);
    return song;
  }
  if (type.string == "missing") return response::Missing{};
  if (type.string == "sources") {
    read_deferred(sources, read_source_entry);
    shape.set_from(entries_shape);
    return response::Sources{sources.checked("a sources response", shape)};
  }
  if (type.string == "details") return response::Details{FieldChecks("a details response", shape).string("json", json)};
  unknown_type(type.string, "response", shape);
  return {};
}

}  // namespace

Result<void> append_json(const Request& message, std::string& out) { return append_message(message, out); }

Result<void> append_json(const Response& message, std::string& out) { return append_message(message, out); }

Result<Request> parse_request(std::string_view text) {
  return read_whole_text<Request>(text, read_request);
}

Result<Response> parse_response(std::string_view text) {
  return read_whole_text<Response>(text, read_response);
}

namespace {

// The shortest JSON a song entry can take: its three required keys with
// empty strings. Bounds how many entries a text can hold.
constexpr std::size_t kShortestSongEntryJson = sizeof(R"({"song_id":"","title":"","audio_hash":""})") - 1;

// A catalog response as our writers send it, "type" first, read in one pass
// with its entries handed on as views. False, whatever was handed on, for
// anything else: a text that is not such a catalog, or not readable.
bool stream_catalog(std::string_view text, CatalogVisitor& visitor) {
  JsonReader reader(text);
  if (reader.peek() != JsonKind::object) return false;
  reader.begin_object();
  std::string_view key;
  std::string scratch;
  if (!reader.next_key(key) || key != "type" || reader.peek() != JsonKind::string ||
      reader.read_string_view(scratch) != "catalog") {
    return false;
  }
  bool listed = false;
  SongEntryViewReader entries;
  while (reader.next_key(key)) {
    if (key != "entries") {
      reader.skip_value();
      continue;
    }
    if (reader.peek() != JsonKind::array) return false;
    listed = true;
    visitor.count(reader.remaining() / kShortestSongEntryJson);
    reader.begin_array();
    while (reader.next_item()) {
      std::optional<SongEntryView> entry = entries.read(reader);
      if (!entry) return false;
      visitor.entry(*entry);
    }
  }
  reader.finish();
  return listed && !reader.failed();
}

}  // namespace

Result<bool> read_catalog_response(std::string_view text, CatalogVisitor& visitor) {
  if (stream_catalog(text, visitor)) return true;
  // Anything else is judged by the whole reader, errors and all.
  Result<Response> response = parse_response(text);
  if (!response) return std::move(response).error();
  const auto* catalog = std::get_if<response::Catalog>(&*response);
  if (catalog == nullptr) return false;
  visitor.count(catalog->entries.size());
  for (const SongEntry& entry : catalog->entries) visitor.entry(SongEntryView::of(entry));
  return true;
}

}  // namespace tavorin::sync
