// Typed reading of the keys of one JSON object, shared by the readers of
// records and messages.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavorin::sync {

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

}  // namespace tavorin::sync
