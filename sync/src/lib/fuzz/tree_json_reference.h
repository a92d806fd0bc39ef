// The wire JSON of records and messages as the library first did it:
// through nlohmann's document tree, parsed by a strict SAX builder and
// written by nlohmann's serializer. It is the reference the direct writer
// and the tree-free reader are held to: the fuzz targets compare their
// output and verdicts with it and the JSON benchmark measures against it.
// Nothing in the library uses it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/messages.h"
#include "lib/records.h"
#include "lib/result.h"

namespace tavorin::sync::tree_json {

inline constexpr std::size_t kMaxJsonDepth = 128;

// The readable part of a JSON library error.




// nlohmann's texts start with an identifier such as
// "[json.exception.parse_error.101] "; what follows is the sentence a person
// can read, and that is what our errors carry.
inline std::string readable_json_error(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// `text` as a JSON string literal, for naming keys and values in error texts.
inline std::string json_string_literal(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}


// Typed reading of the keys of one JSON object, shared by the readers of
// records and messages.




// Thrown by ObjectReader when an object does not have the shape its reader
// needs. The public parse functions catch it and return Failed with its
// text; it never leaves them.
class JsonShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Keys may come in any order and unknown keys are ignored: a reader only
// asks for the keys it knows.
class ObjectReader {
 public:
  // `what` names the object in error texts ("a song entry"). Throws unless
  // `value` is an object.
  ObjectReader(const nlohmann::json& value, std::string_view what);

  // The value of a key that must be present, of any type.
  const nlohmann::json& required(std::string_view key) const;
  // The value of a key, or nullptr when it is absent.
  const nlohmann::json* find(std::string_view key) const;

  std::string string(std::string_view key) const;
  // Absent and null both read as none.
  std::optional<std::string> optional_string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  // Absent reads as `absent`; present, it must be a boolean.
  bool boolean_or(std::string_view key, bool absent) const;
  // Any JSON integer from 0 to 2^64-1; negative or fractional numbers are
  // refused.
  std::uint64_t unsigned_integer(std::string_view key) const;
  const nlohmann::json::array_t& array(std::string_view key) const;

 private:
  [[noreturn]] void wrong_type(std::string_view key, const nlohmann::json& value,
                               std::string_view expected) const;

  const nlohmann::json::object_t& object_;
  std::string what_;
};


// Strict JSON reading for everything that arrives from another device.






// Parses one complete JSON text. Unreadable, as Failed with a text that says
// why: a syntax error, invalid UTF-8, anything after the value, a key given
// twice in one object, nesting deeper than kMaxJsonDepth.
inline Result<nlohmann::json> parse_json_strictly(std::string_view text);


// Compact JSON writing for everything a device sends.





// Appends `value` to `out` as compact JSON (no whitespace), keys in the
// order they were inserted. A string that is not valid UTF-8 cannot be
// written: the result is Failed with the serializer's text, and `out` may
// hold a partial value.
inline Result<void> append_compact_json(const nlohmann::ordered_json& value, std::string& out);

// The same into a fresh string.
inline Result<std::string> to_compact_json(const nlohmann::ordered_json& value);



namespace {

using json = nlohmann::json;

const json::object_t& as_object(const json& value, std::string_view what) {
  if (!value.is_object()) {
    throw JsonShapeError(std::string(what) + " must be a JSON object, not " + value.type_name());
  }
  return value.get_ref<const json::object_t&>();
}

std::string describe(const json& value) {
  // Numbers are shown so that "-1" or "1.5" tells what was wrong with them.
  if (value.is_number()) return std::string("the number ") + value.dump();
  return std::string("a value of type ") + value.type_name();
}

}  // namespace

inline ObjectReader::ObjectReader(const json& value, std::string_view what)
    : object_(as_object(value, what)), what_(what) {}

inline const json* ObjectReader::find(std::string_view key) const {
  auto found = object_.find(key);
  return found == object_.end() ? nullptr : &found->second;
}

inline const json& ObjectReader::required(std::string_view key) const {
  const json* value = find(key);
  if (value == nullptr) throw JsonShapeError(what_ + " needs the key \"" + std::string(key) + "\"");
  return *value;
}

inline void ObjectReader::wrong_type(std::string_view key, const json& value,
                              std::string_view expected) const {
  throw JsonShapeError("\"" + std::string(key) + "\" in " + what_ + " must be " +
                       std::string(expected) + ", not " + describe(value));
}

inline std::string ObjectReader::string(std::string_view key) const {
  const json& value = required(key);
  if (!value.is_string()) wrong_type(key, value, "a string");
  return value.get<std::string>();
}

inline std::optional<std::string> ObjectReader::optional_string(std::string_view key) const {
  const json* value = find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) wrong_type(key, *value, "a string or null");
  return value->get<std::string>();
}

inline bool ObjectReader::boolean(std::string_view key) const {
  const json& value = required(key);
  if (!value.is_boolean()) wrong_type(key, value, "true or false");
  return value.get<bool>();
}

inline bool ObjectReader::boolean_or(std::string_view key, bool absent) const {
  const json* value = find(key);
  if (value == nullptr) return absent;
  if (!value->is_boolean()) wrong_type(key, *value, "true or false");
  return value->get<bool>();
}

inline std::uint64_t ObjectReader::unsigned_integer(std::string_view key) const {
  const json& value = required(key);
  // The parser keeps every integer without a sign as unsigned; "-0" is the
  // only signed one that is still in range.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
  wrong_type(key, value, "an unsigned 64-bit integer");
}

inline const json::array_t& ObjectReader::array(std::string_view key) const {
  const json& value = required(key);
  if (!value.is_array()) wrong_type(key, value, "an array");
  return value.get_ref<const json::array_t&>();
}





namespace {

using json = nlohmann::json;

// Builds the document like nlohmann's own DOM parser, but stops at a repeated
// key or at too deep a nesting, which nlohmann accepts silently.
class StrictDomBuilder {
 public:
  explicit StrictDomBuilder(json& root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() { put(nullptr); return true; }
  bool boolean(bool value) { put(value); return true; }
  bool number_integer(json::number_integer_t value) { put(value); return true; }
  bool number_unsigned(json::number_unsigned_t value) { put(value); return true; }
  bool number_float(json::number_float_t value, const json::string_t&) { put(value); return true; }
  bool string(json::string_t& value) { put(std::move(value)); return true; }
  bool binary(json::binary_t& value) { put(json::binary(std::move(value))); return true; }

  bool start_object(std::size_t) { return open(json::object()); }
  bool end_object() { open_.pop_back(); return true; }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { open_.pop_back(); return true; }

  bool key(json::string_t& name) {
    json& object = *open_.back();
    if (object.contains(name)) {
      error_ = "duplicate key " + json_string_literal(name) + " in an object";
      return false;
    }
    member_ = &object[name];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = readable_json_error(error.what());
    return false;
  }

 private:
  bool open(json container) {
    if (open_.size() >= kMaxJsonDepth) {
      error_ = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    open_.push_back(put(std::move(container)));
    return true;
  }

  // Places a value where the parser is: the root, the end of the innermost
  // array, or the member whose key came last. Pointers to open containers
  // stay valid because a container only grows while it is the innermost one.
  json* put(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      auto& items = container.get_ref<json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  json& root_;
  std::vector<json*> open_;
  json* member_ = nullptr;
  std::string error_;
};

}  // namespace

inline Result<json> parse_json_strictly(std::string_view text) {
  json root;
  StrictDomBuilder builder(root);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false);
  } catch (const std::exception& error) {
    // Only allocation failures can get here; the parser reports everything else.
    return SyncError::failed(readable_json_error(error.what()));
  }
  if (!parsed) return SyncError::failed(builder.error());
  return root;
}






inline Result<void> append_compact_json(const nlohmann::ordered_json& value, std::string& out) {
  // dump() would build its own string; the serializer behind it appends to
  // ours, so the caller decides how the buffer starts out.
  try {
    nlohmann::detail::serializer<nlohmann::ordered_json> serializer(
        nlohmann::detail::output_adapter<char, std::string>(out), ' ',
        nlohmann::ordered_json::error_handler_t::strict);
    serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
  } catch (const std::exception& error) {
    return SyncError::failed(readable_json_error(error.what()));
  }
  return {};
}

inline Result<std::string> to_compact_json(const nlohmann::ordered_json& value) {
  std::string out;
  auto written = append_compact_json(value, out);
  if (!written) return std::move(written).error();
  return out;
}





namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

ordered_json or_null(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

SongEntry read_song_entry(const json& value) {
  ObjectReader fields(value, "a song entry");
  SongEntry entry;
  entry.song_id = fields.string("song_id");
  entry.title = fields.string("title");
  entry.artist = fields.optional_string("artist");
  entry.audio_hash = fields.string("audio_hash");
  entry.tab_hash = fields.optional_string("tab_hash");
  // The last three keys are newer than some devices that send entries.
  entry.stems_version = fields.optional_string("stems_version");
  entry.needs_split = fields.boolean_or("needs_split", false);
  entry.details_version = fields.optional_string("details_version");
  return entry;
}

std::vector<std::string> read_strings(const ObjectReader& fields, std::string_view key) {
  std::vector<std::string> strings;
  for (const json& item : fields.array(key)) {
    if (!item.is_string()) {
      throw JsonShapeError("\"" + std::string(key) + "\" in a source entry must hold strings only, not " +
                           item.type_name());
    }
    strings.push_back(item.get<std::string>());
  }
  return strings;
}

SourceEntry read_source_entry(const json& value) {
  ObjectReader fields(value, "a source entry");
  SourceEntry entry;
  entry.source_id = fields.string("source_id");
  entry.kind = fields.string("kind");
  entry.name = fields.string("name");
  entry.address = fields.string("address");
  entry.alternate_addresses = read_strings(fields, "alternate_addresses");
  entry.download_address = fields.optional_string("download_address");
  entry.tab_address = fields.optional_string("tab_address");
  entry.tab_download_address = fields.optional_string("tab_download_address");
  entry.username = fields.optional_string("username");
  entry.user_id = fields.optional_string("user_id");
  entry.legacy_auth = fields.boolean("legacy_auth");
  entry.secret = fields.string("secret");
  return entry;
}

template <class Entry, class Reader>
inline Result<Entry> read_catching(const json& value, Reader read) {
  try {
    return read(value);
  } catch (const JsonShapeError& error) {
    return SyncError::failed(error.what());
  }
}

template <class Entry, class Reader>
inline Result<Entry> parse_text(std::string_view text, Reader read) {
  auto parsed = parse_json_strictly(text);
  if (!parsed) return std::move(parsed).error();
  return read_catching<Entry>(*parsed, read);
}

}  // namespace

inline ordered_json to_json(const SongEntry& entry) {
  ordered_json object = ordered_json::object();
  object["song_id"] = entry.song_id;
  object["title"] = entry.title;
  object["artist"] = or_null(entry.artist);
  object["audio_hash"] = entry.audio_hash;
  object["tab_hash"] = or_null(entry.tab_hash);
  object["stems_version"] = or_null(entry.stems_version);
  object["needs_split"] = entry.needs_split;
  object["details_version"] = or_null(entry.details_version);
  return object;
}

inline ordered_json to_json(const SourceEntry& entry) {
  ordered_json object = ordered_json::object();
  object["source_id"] = entry.source_id;
  object["kind"] = entry.kind;
  object["name"] = entry.name;
  object["address"] = entry.address;
  object["alternate_addresses"] = entry.alternate_addresses;
  object["download_address"] = or_null(entry.download_address);
  object["tab_address"] = or_null(entry.tab_address);
  object["tab_download_address"] = or_null(entry.tab_download_address);
  object["username"] = or_null(entry.username);
  object["user_id"] = or_null(entry.user_id);
  object["legacy_auth"] = entry.legacy_auth;
  object["secret"] = entry.secret;
  return object;
}

inline Result<SongEntry> song_entry_from_json(const json& value) {
  return read_catching<SongEntry>(value, read_song_entry);
}

inline Result<SourceEntry> source_entry_from_json(const json& value) {
  return read_catching<SourceEntry>(value, read_source_entry);
}

inline Result<std::string> to_json_text(const SongEntry& entry) { return to_compact_json(to_json(entry)); }

inline Result<std::string> to_json_text(const SourceEntry& entry) { return to_compact_json(to_json(entry)); }

inline Result<SongEntry> parse_song_entry(std::string_view text) {
  return parse_text<SongEntry>(text, read_song_entry);
}

inline Result<SourceEntry> parse_source_entry(std::string_view text) {
  return parse_text<SourceEntry>(text, read_source_entry);
}





namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

ordered_json typed(const char* type) {
  ordered_json object = ordered_json::object();
  object["type"] = type;
  return object;
}

template <class Entry>
ordered_json entries_json(const std::vector<Entry>& entries) {
  ordered_json array = ordered_json::array();
  for (const Entry& entry : entries) array.push_back(to_json(entry));
  return array;
}

template <class Entry, class ReadEntry>
std::vector<Entry> read_entries(const ObjectReader& fields, ReadEntry read_entry) {
  std::vector<Entry> entries;
  const json::array_t& items = fields.array("entries");
  entries.reserve(items.size());
  for (std::size_t index = 0; index < items.size(); ++index) {
    Result<Entry> entry = read_entry(items[index]);
    if (!entry) {
      throw JsonShapeError("entry " + std::to_string(index) + " of \"entries\": " +
                           entry.error().message());
    }
    entries.push_back(std::move(entry).value());
  }
  return entries;
}

// The object and its "type", which may stand anywhere among the keys.
std::string message_type(const ObjectReader& fields, std::string_view what) {
  const json* type = fields.find("type");
  if (type == nullptr) throw JsonShapeError(std::string(what) + " without \"type\"");
  if (!type->is_string()) {
    throw JsonShapeError(std::string("\"type\" of ") + std::string(what) + " must be a string, not " +
                         type->type_name());
  }
  return type->get<std::string>();
}

[[noreturn]] void unknown_type(const std::string& type, std::string_view what) {
  throw JsonShapeError("unknown " + std::string(what) + " type " + json_string_literal(type));
}

Request read_request(const json& value) {
  ObjectReader object(value, "a request");
  std::string type = message_type(object, "a request");
  if (type == "catalog") {
    ObjectReader fields(value, "a catalog request");
    return request::Catalog{fields.boolean_or("unsplit", false)};
  }
  if (type == "song") {
    ObjectReader fields(value, "a song request");
    request::Song song;
    song.id = fields.string("id");
    song.offset = fields.unsigned_integer("offset");
    song.hash = fields.optional_string("hash");
    return song;
  }
  if (type == "sources") return request::Sources{};
  if (type == "details") {
    ObjectReader fields(value, "a details request");
    return request::Details{fields.string("id")};
  }
  unknown_type(type, "request");
}

Response read_response(const json& value) {
  ObjectReader object(value, "a response");
  std::string type = message_type(object, "a response");
  if (type == "catalog") {
    ObjectReader fields(value, "a catalog response");
    return response::Catalog{read_entries<SongEntry>(fields, song_entry_from_json)};
  }
  if (type == "song") {
    ObjectReader fields(value, "a song response");
    response::Song song;
    song.size = fields.unsigned_integer("size");
    song.hash = fields.string("hash");
    song.offset = fields.unsigned_integer("offset");
    return song;
  }
  if (type == "missing") return response::Missing{};
  if (type == "sources") {
    ObjectReader fields(value, "a sources response");
    return response::Sources{read_entries<SourceEntry>(fields, source_entry_from_json)};
  }
  if (type == "details") {
    ObjectReader fields(value, "a details response");
    return response::Details{fields.string("json")};
  }
  unknown_type(type, "response");
}

template <class Message, class Reader>
inline Result<Message> parse_message(std::string_view text, Reader read) {
  auto parsed = parse_json_strictly(text);
  if (!parsed) return std::move(parsed).error();
  try {
    return read(*parsed);
  } catch (const JsonShapeError& error) {
    return SyncError::failed(error.what());
  }
}

}  // namespace

inline ordered_json to_json(const Request& message) {
  return std::visit(
      Overloaded{
          [](const request::Catalog& catalog) {
            ordered_json object = typed("catalog");
            object["unsplit"] = catalog.unsplit;
            return object;
          },
          [](const request::Song& song) {
            ordered_json object = typed("song");
            object["id"] = song.id;
            object["offset"] = song.offset;
            object["hash"] = song.hash ? ordered_json(*song.hash) : ordered_json(nullptr);
            return object;
          },
          [](const request::Sources&) { return typed("sources"); },
          [](const request::Details& details) {
            ordered_json object = typed("details");
            object["id"] = details.id;
            return object;
          },
      },
      message);
}

inline ordered_json to_json(const Response& message) {
  return std::visit(
      Overloaded{
          [](const response::Catalog& catalog) {
            ordered_json object = typed("catalog");
            object["entries"] = entries_json(catalog.entries);
            return object;
          },
          [](const response::Song& song) {
            ordered_json object = typed("song");
            object["size"] = song.size;
            object["hash"] = song.hash;
            object["offset"] = song.offset;
            return object;
          },
          [](const response::Missing&) { return typed("missing"); },
          [](const response::Sources& sources) {
            ordered_json object = typed("sources");
            object["entries"] = entries_json(sources.entries);
            return object;
          },
          [](const response::Details& details) {
            ordered_json object = typed("details");
            object["json"] = details.json;
            return object;
          },
      },
      message);
}

inline Result<void> append_json(const Request& message, std::string& out) {
  return append_compact_json(to_json(message), out);
}

inline Result<void> append_json(const Response& message, std::string& out) {
  return append_compact_json(to_json(message), out);
}

inline Result<Request> parse_request(std::string_view text) {
  return parse_message<Request>(text, read_request);
}

inline Result<Response> parse_response(std::string_view text) {
  return parse_message<Response>(text, read_response);
}


}  // namespace tavorin::sync::tree_json
