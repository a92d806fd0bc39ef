#include "lib/record_json.h"

#include <optional>
#include <utility>

#include "lib/json_fields.h"
#include "lib/json_reader.h"
#include "lib/json_writer.h"

namespace tavorin::sync {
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
Result<Entry> read_catching(const json& value, Reader read) {
  try {
    return read(value);
  } catch (const JsonShapeError& error) {
    return SyncError::failed(error.what());
  }
}

template <class Entry, class Reader>
Result<Entry> parse_text(std::string_view text, Reader read) {
  auto parsed = parse_json_strictly(text);
  if (!parsed) return std::move(parsed).error();
  return read_catching<Entry>(*parsed, read);
}

}  // namespace

ordered_json to_json(const SongEntry& entry) {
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

ordered_json to_json(const SourceEntry& entry) {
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

Result<SongEntry> song_entry_from_json(const json& value) {
  return read_catching<SongEntry>(value, read_song_entry);
}

Result<SourceEntry> source_entry_from_json(const json& value) {
  return read_catching<SourceEntry>(value, read_source_entry);
}

Result<std::string> to_json_text(const SongEntry& entry) { return to_compact_json(to_json(entry)); }

Result<std::string> to_json_text(const SourceEntry& entry) { return to_compact_json(to_json(entry)); }

Result<SongEntry> parse_song_entry(std::string_view text) {
  return parse_text<SongEntry>(text, read_song_entry);
}

Result<SourceEntry> parse_source_entry(std::string_view text) {
  return parse_text<SourceEntry>(text, read_source_entry);
}

}  // namespace tavorin::sync
