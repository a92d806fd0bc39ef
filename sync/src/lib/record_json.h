// The JSON form of SongEntry and SourceEntry inside peer messages.
//
// Writing: compact, keys in field order, every key present, none as null.
// Reading: keys in any order, unknown keys ignored, a repeated key or a value
// of the wrong type unreadable. Required keys: "song_id", "title" and
// "audio_hash" of a song entry; every key of a source entry except the
// optional strings. Absent or null optional strings read as none; an absent
// "needs_split" reads as false.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/records.h"
#include "lib/result.h"

namespace tavorin::sync {

nlohmann::ordered_json to_json(const SongEntry& entry);
nlohmann::ordered_json to_json(const SourceEntry& entry);

// From an already parsed object (one element of a message's "entries").
Result<SongEntry> song_entry_from_json(const nlohmann::json& value);
Result<SourceEntry> source_entry_from_json(const nlohmann::json& value);

// Whole JSON texts. Writing fails only for a string that is not UTF-8.
Result<std::string> to_json_text(const SongEntry& entry);
Result<std::string> to_json_text(const SourceEntry& entry);
Result<SongEntry> parse_song_entry(std::string_view text);
Result<SourceEntry> parse_source_entry(std::string_view text);

}  // namespace tavorin::sync
