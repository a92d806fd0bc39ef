/*
 * Turns the members kept from one JSON object into typed values and records the first mismatch.
 * JsonField::read takes a value off the reader whatever its kind, so the walk can go on; once the
 * object has ended, the FieldChecks methods test presence first and then kind. A mismatch does not
 * stop anything: it goes to the shared ShapeError and a neutral value comes back, so the caller
 * has to look at that error before using the results.
 */
#include "lib/json_fields.h"

#include <charconv>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavorin::sync {

void JsonField::read(JsonReader& reader) {
  present = true;
  kind = reader.peek();
  switch (kind) {
    case JsonKind::string: reader.read_string(string); break;
    case JsonKind::number: number = reader.read_number(); break;
    case JsonKind::boolean: boolean = reader.read_boolean(); break;
    case JsonKind::null: reader.read_null(); break;
    case JsonKind::array:
    // Still has to be passed over, or the next key would be looked for inside this value.
    case JsonKind::object: reader.skip_value(); break;
  }
}

std::string describe(const JsonField& field) {
  // Numbers are shown so that "-1" or "1.5" tells what was wrong with them,
  // in the form a JSON library prints the parsed number. Only error texts
  // come here.
  if (field.kind == JsonKind::number) {
    // After a syntax error the number may be cut short; the text is then
    // dropped anyway.
    auto parsed = nlohmann::json::parse(field.number, nullptr, /*allow_exceptions=*/false);
    return "the number " + (parsed.is_discarded() ? std::string(field.number) : parsed.dump());
  }
  return std::string("a value of type ") + json_kind_name(field.kind);
}

bool FieldChecks::required(std::string_view key, const JsonField& field) {
  if (field.present) return true;
  shape_.set(std::string(what_) + " needs the key \"" + std::string(key) + "\"");
  return false;
}

void FieldChecks::wrong_type(std::string_view key, const JsonField& field, std::string_view expected) {
  shape_.set("\"" + std::string(key) + "\" in " + std::string(what_) + " must be " +
             std::string(expected) + ", not " + describe(field));
}

std::string FieldChecks::string(std::string_view key, JsonField& field) {
  if (!required(key, field)) return {};
  if (field.kind != JsonKind::string) {
    wrong_type(key, field, "a string");
    return {};
  }
  // Moves the text out of the field, so each field can be asked for only once.
  return std::move(field.string);
}

std::optional<std::string> FieldChecks::optional_string(std::string_view key, JsonField& field) {
  if (!field.present || field.kind == JsonKind::null) return std::nullopt;
  if (field.kind != JsonKind::string) {
    wrong_type(key, field, "a string or null");
    return std::nullopt;
  }
  return std::move(field.string);
}

bool FieldChecks::boolean(std::string_view key, const JsonField& field) {
  if (!required(key, field)) return false;
  // The last argument is never returned: an absent key has already been turned away above.
  return boolean_or(key, field, false);
}

bool FieldChecks::boolean_or(std::string_view key, const JsonField& field, bool absent) {
  if (!field.present) return absent;
  if (field.kind != JsonKind::boolean) {
    wrong_type(key, field, "true or false");
    // A wrong type gives false even where `absent` is true.
    return false;
  }
  return field.boolean;
}

std::uint64_t FieldChecks::unsigned_integer(std::string_view key, const JsonField& field) {
  if (!required(key, field)) return 0;
  if (field.kind == JsonKind::number) {
    // "-0" is the one signed integer still in range.
    if (field.number == "-0") return 0;
    std::uint64_t value = 0;
    const char* end = field.number.data() + field.number.size();
    auto [stop, ec] = std::from_chars(field.number.data(), end, value);
    // The whole text must be used up: from_chars stops at the '.' of "1.5" and the 'e' of "1e3",
    // finds no digits in "-1" and reports 18446744073709551616 as out of range.
    if (ec == std::errc() && stop == end) return value;
  }
  wrong_type(key, field, "an unsigned 64-bit integer");
  return 0;
}

bool expect_object(JsonReader& reader, std::string_view what, ShapeError& shape) {
  const JsonKind kind = reader.peek();
  // A failed reader has its own error, so no shape error is added to it.
  if (kind == JsonKind::object || reader.failed()) return !reader.failed();
  shape.set(std::string(what) + " must be a JSON object, not " + json_kind_name(kind));
  reader.skip_value();
  return false;
}

}  // namespace tavorin::sync
