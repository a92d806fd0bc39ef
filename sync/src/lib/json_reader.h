// Strict JSON reading for everything that arrives from another device, one
// token at a time: the caller walks the text and keeps only what it needs,
// no document is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json_key_set.h"

namespace tavorin::sync {

// The deepest nesting of arrays and objects accepted. Our own messages nest
// four levels; the limit keeps a hostile frame from making the reader
// descend millions of levels.
inline constexpr std::size_t kMaxJsonDepth = 128;

enum class JsonKind { null, boolean, number, string, array, object };

// "null", "boolean", "number", "string", "array" or "object".
const char* json_kind_name(JsonKind kind);

// Reads one complete JSON text (RFC 8259; a leading UTF-8 byte order mark
// is skipped). Every value is checked, the ones the caller skips too, so the
// reader refuses exactly what a strict parser of the whole text refuses:
// bad syntax, invalid UTF-8 or an unescaped control character in a string,
// an unpaired surrogate escape, a number too large for a double, a key given
// twice in one object, nesting deeper than kMaxJsonDepth and anything but
// whitespace after the value (finish()).
//
// The first failure sticks: every later call does nothing and returns a
// neutral value, so callers check failed() once at the end.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text);

  // The kind of the next value; the reader fails when none starts here
  // (and the answer is then meaningless).
  JsonKind peek();

  // Each reads a value of its kind; a value of another kind fails the reader.
  bool read_boolean();
  void read_null();
  // The number's text as it stands, valid JSON and finite as a double.
  std::string_view read_number();
  // The decoded string into `out` (replacing what it held).
  void read_string(std::string& out);
  // The decoded string as a view: of the text itself when it holds no
  // escape, else of `scratch`, which it is decoded into. Valid while both are.
  std::string_view read_string_view(std::string& scratch);
  // Any value, checked and passed over.
  void skip_value();
  // Any value, checked, as the text it spans.
  std::string_view raw_value();

  // An object: begin_object(), then next_key() until it returns false (at
  // the closing brace or on failure), reading or skipping each member's
  // value in between. The key stays valid until the object ends.
  void begin_object();
  bool next_key(std::string_view& key);
  // next_key() for a caller that refuses repeated keys itself: the key is
  // not remembered, so the reader does not refuse one given twice.
  bool next_key_unchecked(std::string_view& key);

  // An array: begin_array(), then next_item() until it returns false,
  // reading or skipping one value each time it returns true.
  void begin_array();
  bool next_item();

  // Only whitespace may follow the value.
  void finish();

  // Where the reader stands in the text, and how many bytes follow.
  std::size_t offset() const { return at_; }
  std::size_t remaining() const { return text_.size() - at_; }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // An object or array being read.
  struct Open {
    bool first = true;  // no member or item read yet
    JsonKeySet keys;    // an object's keys so far
  };

  bool read_key(std::string_view& key, bool remember);
  void skip_whitespace();
  bool at_end() const { return at_ >= text_.size(); }
  unsigned char current() const { return static_cast<unsigned char>(text_[at_]); }
  void open(bool object);
  void expect_literal(std::string_view literal);
  // The string at the reader into `out`; with `out` null, checked only.
  // True when it held an escape.
  bool scan_string(std::string* out);
  bool scan_escape(std::string* out);
  bool scan_utf8();
  void check_number_range(std::string_view number, bool is_integer);
  void fail(std::string reason);
  void fail_here(std::string_view what);

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t depth_ = 0;
  // One entry per nesting level ever reached, kept for reuse: levels above
  // depth_ are idle.
  std::vector<Open> open_;
  std::string key_buffer_;
  std::string error_;
};

}  // namespace tavorin::sync
