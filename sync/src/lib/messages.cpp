#include "lib/messages.h"

#include <utility>

#include "lib/json_error_text.h"
#include "lib/json_fields.h"
#include "lib/json_reader.h"
#include "lib/json_writer.h"
#include "lib/record_json.h"

namespace tavorin::sync {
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
Result<Message> parse_message(std::string_view text, Reader read) {
  auto parsed = parse_json_strictly(text);
  if (!parsed) return std::move(parsed).error();
  try {
    return read(*parsed);
  } catch (const JsonShapeError& error) {
    return SyncError::failed(error.what());
  }
}

}  // namespace

ordered_json to_json(const Request& message) {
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

ordered_json to_json(const Response& message) {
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

Result<void> append_json(const Request& message, std::string& out) {
  return append_compact_json(to_json(message), out);
}

Result<void> append_json(const Response& message, std::string& out) {
  return append_compact_json(to_json(message), out);
}

Result<Request> parse_request(std::string_view text) {
  return parse_message<Request>(text, read_request);
}

Result<Response> parse_response(std::string_view text) {
  return parse_message<Response>(text, read_response);
}

}  // namespace tavorin::sync
