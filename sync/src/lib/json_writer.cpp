#include "lib/json_writer.h"

#include <charconv>
#include <cstddef>
#include <cstring>
#include <utility>

#include "lib/json_plain_bytes.h"

namespace tavorin::sync {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

std::string byte_in_hex(unsigned char byte) {
  return {kUpperHexDigits[byte >> 4], kUpperHexDigits[byte & 0xF]};
}

// How many bytes of `text` from `at` form one valid UTF-8 sequence starting
// with a byte of 0x80 or above, or 0 when they do not. `bad` is then the
// index of the first byte that cannot belong to it (text.size() when the
// text ends inside the sequence).
std::size_t utf8_sequence(std::string_view text, std::size_t at, std::size_t& bad) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = at;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) {
      bad = text.size();
      return 0;
    }
    const auto byte = static_cast<unsigned char>(text[at + i]);
    const unsigned char min = i == 1 ? low : 0x80, max = i == 1 ? high : 0xBF;
    if (byte < min || byte > max) {
      bad = at + i;
      return 0;
    }
  }
  return length;
}

// The escape of an ASCII byte, or nullptr when it stands as it is.
const char* short_escape(unsigned char byte) {
  switch (byte) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return nullptr;
  }
}

// Whether `byte` stands for itself in a JSON string (ASCII, neither a
// control character nor a quote or backslash).
bool is_plain_byte(unsigned char byte) { return byte >= 0x20 && byte != '"' && byte != '\\' && byte < 0x80; }

// The length of the run at the start of `text` that stands as it is in a
// JSON string.
std::size_t plain_prefix(std::string_view text) {
  std::size_t i = skip_plain_json_words(text, 0);
  while (i < text.size() && is_plain_byte(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// Appends `text` escaped, without quotes; its first `plain` bytes are known
// to stand as they are (plain_prefix). Returns the error text for a string
// that is not UTF-8, worded as the document writer words it.
std::optional<std::string> append_escaped(std::string_view text, std::size_t plain, std::string& out) {
  std::size_t plain_from = 0;  // start of the bytes not yet copied
  std::size_t i = plain;
  while (i < text.size()) {
    i = skip_plain_json_words(text, i);
    if (i == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (is_plain_byte(byte)) {
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      std::size_t bad = 0;
      const std::size_t length = utf8_sequence(text, i, bad);
      if (length == 0) {
        if (bad == text.size()) {
          return "incomplete UTF-8 string; last byte: 0x" + byte_in_hex(static_cast<unsigned char>(text.back()));
        }
        return "invalid UTF-8 byte at index " + std::to_string(bad) + ": 0x" +
               byte_in_hex(static_cast<unsigned char>(text[bad]));
      }
      i += length;
      continue;
    }
    out.append(text, plain_from, i - plain_from);
    if (const char* escape = short_escape(byte)) {
      out.append(escape);
    } else {
      const char escaped[] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
      out.append(escaped, sizeof escaped);
    }
    plain_from = ++i;
  }
  out.append(text, plain_from, text.size() - plain_from);
  return std::nullopt;
}

}  // namespace

char* JsonWriter::room(std::size_t count) {
  const std::size_t at = out_.size();
  out_.resize(at + count);
  return out_.data() + at;
}

void JsonWriter::before_value() {
  if (needs_comma_) out_.push_back(',');
  needs_comma_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  needs_comma_ = false;
}

void JsonWriter::end_object() {
  out_.push_back('}');
  needs_comma_ = true;
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  needs_comma_ = false;
}

void JsonWriter::end_array() {
  out_.push_back(']');
  needs_comma_ = true;
}

// Keys and plain strings are written in one piece each: the common case.
void JsonWriter::key(std::string_view name) {
  const bool comma = needs_comma_;
  char* at = room(name.size() + 3 + (comma ? 1 : 0));
  if (comma) *at++ = ',';
  *at++ = '"';
  std::memcpy(at, name.data(), name.size());
  at += name.size();
  at[0] = '"';
  at[1] = ':';
  // The value that follows takes no comma.
  needs_comma_ = false;
}

void JsonWriter::string(std::string_view text) {
  const std::size_t plain = plain_prefix(text);
  if (plain == text.size()) {
    const bool comma = needs_comma_;
    needs_comma_ = true;
    char* at = room(text.size() + 2 + (comma ? 1 : 0));
    if (comma) *at++ = ',';
    *at++ = '"';
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at[text.size()] = '"';
    return;
  }
  before_value();
  out_.push_back('"');
  auto error = append_escaped(text, plain, out_);
  if (error && !error_) error_ = std::move(error);
  out_.push_back('"');
}

void JsonWriter::optional_string(std::optional<std::string_view> text) {
  if (text) {
    string(*text);
  } else {
    null();
  }
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

Result<void> JsonWriter::result() const {
  if (error_) return SyncError::failed(*error_);
  return {};
}

std::string json_string_literal(std::string_view text) {
  std::string out;
  JsonWriter writer(out);
  writer.string(text);
  return out;
}

}  // namespace tavorin::sync
