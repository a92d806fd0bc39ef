// Compact JSON writing for everything a device sends, straight into the
// caller's buffer: no document is built first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace tavorin::sync {

// Appends one JSON value to `out` as compact JSON (no whitespace). The
// caller opens and closes objects and arrays and names each member's key
// before its value; commas come by themselves. Strings are written as UTF-8
// with only '"', '\\' and the control characters U+0000..U+001F escaped
// ("\b", "\t", "\n", "\f", "\r", else "\u00xx"). A string that is not valid
// UTF-8 makes the whole value unwritable: result() is then Failed, naming
// the first bad byte and its index in that string, and `out` holds a
// partial value.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // `name` is written as it stands: a plain ASCII name that needs no escape.
  void key(std::string_view name);

  void string(std::string_view text);
  // None is written as null.
  void optional_string(std::optional<std::string_view> text);
  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);

  Result<void> result() const;

  // The length of the text so far, and room for `bytes` more of it.
  std::size_t size() const { return out_.size(); }
  void reserve_more(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

 private:
  void before_value();
  // `count` more bytes at the end of the text, for the caller to fill.
  char* room(std::size_t count);

  std::string& out_;
  // True after a value inside an array or after a member, where the next
  // value or member needs a comma.
  bool needs_comma_ = false;
  std::optional<std::string> error_;
};

// `text` (valid UTF-8) as a JSON string literal, for naming keys and values
// in error texts.
std::string json_string_literal(std::string_view text);

}  // namespace tavorin::sync
