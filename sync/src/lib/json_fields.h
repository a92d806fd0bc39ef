// Typed reading of the keys of one JSON object, shared by the readers of
// records and messages.
//
// A reader walks an object's members once, keeps the values of the keys it
// knows in JsonFields (skipping the others), and when the object has ended
// asks FieldChecks for each key in the order of its record. Keys may come in
// any order and unknown keys are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json_reader.h"

namespace tavorin::sync {

// The first reason why well-formed JSON is not what its reader needs. The
// reader goes on to the end of the text after it, so that a later syntax
// error wins: a text is judged as a whole before its shape is.
class ShapeError {
 public:
  // Keeps `text` unless an earlier problem was already kept.
  void set(std::string text) {
    if (!text_) text_ = std::move(text);
  }
  void set_from(const ShapeError& other) {
    if (other) set(other.text());
  }
  explicit operator bool() const { return text_.has_value(); }
  const std::string& text() const { return *text_; }

 private:
  std::optional<std::string> text_;
};

// One member's value, kept until the object has ended. Scalars keep their
// value; arrays and objects are skipped and keep only their kind.
struct JsonField {
  bool present = false;
  JsonKind kind = JsonKind::null;
  bool boolean = false;
  std::string string;
  std::string_view number;  // the number's text, a view of the reader's

  // Reads the value at `reader` into this field.
  void read(JsonReader& reader);
};

// "the number 1.5" or "a value of type string": what was found instead.
std::string describe(const JsonField& field);

// The value of each key, checked in the order asked; a missing required key
// or a value of the wrong type sets the ShapeError (only the first counts)
// and gives a neutral value.
class FieldChecks {
 public:
  // `what` names the object in error texts ("a song entry").
  FieldChecks(std::string_view what, ShapeError& shape) : what_(what), shape_(shape) {}

  // False, after setting the error, when a required key is missing.
  bool required(std::string_view key, const JsonField& field);
  void wrong_type(std::string_view key, const JsonField& field, std::string_view expected);

  std::string string(std::string_view key, JsonField& field);
  // Absent and null both read as none.
  std::optional<std::string> optional_string(std::string_view key, JsonField& field);
  bool boolean(std::string_view key, const JsonField& field);
  // Absent reads as `absent`; present, it must be a boolean.
  bool boolean_or(std::string_view key, const JsonField& field, bool absent);
  // Any JSON integer from 0 to 2^64-1 ("-0" included); negative or
  // fractional numbers and exponent forms are refused.
  std::uint64_t unsigned_integer(std::string_view key, const JsonField& field);

 private:
  std::string_view what_;
  ShapeError& shape_;
};

// Sets the error "WHAT must be a JSON object, not KIND" and skips the value
// when the value at `reader` is not an object; true when it is one.
bool expect_object(JsonReader& reader, std::string_view what, ShapeError& shape);

// The index of `key` among the keys a reader knows, or N when it knows none
// such.
template <std::size_t N>
std::size_t key_index(const std::array<std::string_view, N>& names, std::string_view key) {
  std::size_t index = 0;
  while (index < N && names[index] != key) ++index;
  return index;
}

}  // namespace tavorin::sync
