#include "lib/json_fields.h"

namespace tavorin::sync {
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

ObjectReader::ObjectReader(const json& value, std::string_view what)
    : object_(as_object(value, what)), what_(what) {}

const json* ObjectReader::find(std::string_view key) const {
  auto found = object_.find(key);
  return found == object_.end() ? nullptr : &found->second;
}

const json& ObjectReader::required(std::string_view key) const {
  const json* value = find(key);
  if (value == nullptr) throw JsonShapeError(what_ + " needs the key \"" + std::string(key) + "\"");
  return *value;
}

void ObjectReader::wrong_type(std::string_view key, const json& value,
                              std::string_view expected) const {
  throw JsonShapeError("\"" + std::string(key) + "\" in " + what_ + " must be " +
                       std::string(expected) + ", not " + describe(value));
}

std::string ObjectReader::string(std::string_view key) const {
  const json& value = required(key);
  if (!value.is_string()) wrong_type(key, value, "a string");
  return value.get<std::string>();
}

std::optional<std::string> ObjectReader::optional_string(std::string_view key) const {
  const json* value = find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) wrong_type(key, *value, "a string or null");
  return value->get<std::string>();
}

bool ObjectReader::boolean(std::string_view key) const {
  const json& value = required(key);
  if (!value.is_boolean()) wrong_type(key, value, "true or false");
  return value.get<bool>();
}

bool ObjectReader::boolean_or(std::string_view key, bool absent) const {
  const json* value = find(key);
  if (value == nullptr) return absent;
  if (!value->is_boolean()) wrong_type(key, *value, "true or false");
  return value->get<bool>();
}

std::uint64_t ObjectReader::unsigned_integer(std::string_view key) const {
  const json& value = required(key);
  // The parser keeps every integer without a sign as unsigned; "-0" is the
  // only signed one that is still in range.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
  wrong_type(key, value, "an unsigned 64-bit integer");
}

const json::array_t& ObjectReader::array(std::string_view key) const {
  const json& value = required(key);
  if (!value.is_array()) wrong_type(key, value, "an array");
  return value.get_ref<const json::array_t&>();
}

}  // namespace tavorin::sync
