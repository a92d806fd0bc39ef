/*
 * Walks a JSON text with one position, at_, and checks the grammar as it goes. peek() tells the
 * kind of a value from its first byte, and the read methods ask it before they consume anything.
 * Objects and arrays go through open(), which adds a level that read_key and next_item take away
 * at the closing bracket, so a begin call has to come before them. A failure stores its text in
 * error_, where the first one stays; read_key and next_item then return false, which ends the
 * caller's loops.
 */
#include "lib/json_reader.h"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include "lib/json_plain_bytes.h"
#include "lib/json_writer.h"

namespace tavorin::sync {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte carries the length and the top bits, each later byte six more bits: U+20AC becomes
// 0xE2 0x82 0xAC. Surrogates do not get here, as scan_escape refuses or combines them first.
void append_utf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Whether a number that a double cannot hold is too large (rather than too
// small, which reads as zero): its first significant digit stands at a
// positive power of ten.
bool is_too_large(std::string_view number) {
  std::int64_t integer_digits = 0, digits = 0, first_significant = -1;
  // The text has already matched the number grammar in read_number, so it is not empty and a digit
  // follows the 'e' and its sign.
  std::size_t at = number.front() == '-' ? 1 : 0;
  bool in_fraction = false;
  for (; at < number.size() && number[at] != 'e' && number[at] != 'E'; ++at) {
    if (number[at] == '.') {
      in_fraction = true;
      continue;
    }
    // Counted over all digits, leading zeros included and the point left out: in 0.001 the 1 has
    // index 3.
    if (first_significant < 0 && number[at] != '0') first_significant = digits;
    ++digits;
    if (!in_fraction) ++integer_digits;
  }
  // Only zeros: the value is zero whatever the exponent, as in 0e999.
  if (first_significant < 0) return false;
  std::int64_t exponent = 0;
  if (at < number.size()) {
    ++at;
    bool negative = false;
    if (number[at] == '+' || number[at] == '-') negative = number[at++] == '-';
    for (; at < number.size(); ++at) {
      // Further digits are dropped beyond this bound, so an exponent of any length cannot overflow
      // the integer.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[at] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The power of ten of the first significant digit: 1e400 gives 1 - 1 - 0 + 400 = 400, too large,
  // while 0.001e-400 gives 1 - 1 - 3 - 400 = -403, too small.
  return integer_digits - 1 - first_significant + exponent > 0;
}

}  // namespace

const char* json_kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return "boolean";
    case JsonKind::number: return "number";
    case JsonKind::string: return "string";
    case JsonKind::array: return "array";
    case JsonKind::object: return "object";
  }
  return "value";
}

JsonReader::JsonReader(std::string_view text) : text_(text) {
  // No JSON value starts with 0xEF, so this first byte can only belong to a byte order mark.
  if (!text_.empty() && current() == 0xEF) {
    if (!text_.starts_with("\xEF\xBB\xBF")) {
      fail("a byte order mark must be 0xEF 0xBB 0xBF");
      return;
    }
    // Positions in error texts still count these three bytes.
    at_ = 3;
  }
}

void JsonReader::fail(std::string reason) {
  // Later reasons are mostly consequences of the first, so they are dropped. The position counts
  // from 0.
  if (error_.empty()) error_ = "parse error at byte " + std::to_string(at_) + ": " + std::move(reason);
}

void JsonReader::fail_here(std::string_view what) {
  if (at_end()) {
    fail("unexpected end of input; expected " + std::string(what));
    return;
  }
  const unsigned char c = current();
  // Bytes outside printable ASCII are shown in hexadecimal, so that a stray byte does not get into
  // the error text.
  std::string found = c >= 0x20 && c < 0x7F ? std::string("'") + static_cast<char>(c) + "'"
                                            : std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0xF];
  fail("unexpected " + found + "; expected " + std::string(what));
}

void JsonReader::skip_whitespace() {
  while (at_ < text_.size()) {
    const char c = text_[at_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++at_;
  }
}

// Leaves the reader on the first byte of the value, which the callers rely on when they note where
// it starts. Only that byte decides: "tru" is answered as boolean and fails later, in
// expect_literal.
JsonKind JsonReader::peek() {
  if (failed()) return JsonKind::null;
  skip_whitespace();
  if (!at_end()) {
    switch (current()) {
      case '{': return JsonKind::object;
      case '[': return JsonKind::array;
      case '"': return JsonKind::string;
      case 't': case 'f': return JsonKind::boolean;
      case 'n': return JsonKind::null;
      default:
        if (current() == '-' || is_digit(current())) return JsonKind::number;
    }
  }
  fail_here("a value");
  return JsonKind::null;
}

void JsonReader::expect_literal(std::string_view literal) {
  // Near the end of the text substr gives a shorter piece, which simply compares unequal. What
  // follows the literal is not looked at: the 'x' of "nullx" fails the next call that expects a
  // separator or the end.
  if (text_.substr(at_, literal.size()) != literal) {
    fail("expected '" + std::string(literal) + "'");
    return;
  }
  at_ += literal.size();
}

bool JsonReader::read_boolean() {
  if (peek() != JsonKind::boolean) {
    // When peek() itself has failed, its error is the one that is kept.
    fail_here("true or false");
    return false;
  }
  const bool value = current() == 't';
  expect_literal(value ? "true" : "false");
  return value && !failed();
}

void JsonReader::read_null() {
  if (peek() != JsonKind::null) {
    fail_here("null");
    return;
  }
  expect_literal("null");
}

std::string_view JsonReader::read_number() {
  if (peek() != JsonKind::number) {
    fail_here("a number");
    return {};
  }
  const std::size_t start = at_;
  auto digits = [&] {
    const std::size_t from = at_;
    while (!at_end() && is_digit(current())) ++at_;
    return at_ > from;
  };
  if (current() == '-') ++at_;
  // A leading zero stands alone: of "01" only the 0 is taken, and the 1 is left to fail the next
  // call that expects a separator or the end.
  if (!at_end() && current() == '0') {
    ++at_;
  } else if (!digits()) {
    fail_here("a digit");
    return {};
  }
  bool is_integer = true;
  if (!at_end() && current() == '.') {
    ++at_;
    is_integer = false;
    if (!digits()) {
      fail_here("a digit after the decimal point");
      return {};
    }
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    ++at_;
    is_integer = false;
    if (!at_end() && (current() == '+' || current() == '-')) ++at_;
    if (!digits()) {
      fail_here("a digit in the exponent");
      return {};
    }
  }
  const std::string_view number = text_.substr(start, at_ - start);
  check_number_range(number, is_integer);
  return failed() ? std::string_view() : number;
}

// Integers that fit 64 bits (signed when negative) are exact; every other
// number is a double and must be finite.
void JsonReader::check_number_range(std::string_view number, bool is_integer) {
  const char* first = number.data();
  const char* last = first + number.size();
  if (is_integer) {
    std::errc ec;
    if (number.front() == '-') {
      std::int64_t value;
      ec = std::from_chars(first, last, value).ec;
    } else {
      std::uint64_t value;
      ec = std::from_chars(first, last, value).ec;
    }
    if (ec == std::errc()) return;
  }
  // Integers beyond 64 bits come here too: 18446744073709551616 is finite as a double and passes.
  double value;
  // from_chars reports numbers too large and too small alike as out of range; is_too_large
  // separates 1e400, which is refused, from 1e-400, which passes.
  if (std::from_chars(first, last, value).ec == std::errc::result_out_of_range && is_too_large(number)) {
    fail("the number " + std::string(number) + " is too large");
  }
}

void JsonReader::read_string(std::string& out) {
  out.clear();
  if (peek() != JsonKind::string) {
    fail_here("a string");
    return;
  }
  // After a failure `out` may hold the part decoded before it.
  scan_string(&out);
}

std::string_view JsonReader::read_string_view(std::string& scratch) {
  if (peek() != JsonKind::string) {
    fail_here("a string");
    return {};
  }
  const std::size_t start = at_;
  // `start` is the opening quote and at_ is just past the closing one: for "ab" at 0, at_ is 4 and
  // the view takes 4 - 0 - 2 = 2 bytes from index 1.
  if (!scan_string(nullptr)) return failed() ? std::string_view() : text_.substr(start + 1, at_ - start - 2);
  if (failed()) return {};
  // Only a string with an escape is scanned a second time, to decode what the first pass found
  // valid.
  at_ = start;
  scratch.clear();
  scan_string(&scratch);
  return scratch;
}

bool JsonReader::scan_string(std::string* out) {
  ++at_;  // the opening quote
  // Start of the run of bytes that stand for themselves and are not yet written; flush appends the
  // run in one go, before an escape and at the closing quote.
  std::size_t plain_from = at_;
  auto flush = [&] {
    if (out != nullptr) out->append(text_, plain_from, at_ - plain_from);
  };
  bool escaped = false;
  while (true) {
    // The byte this stops at may still be a plain one, near the end of the text for instance; the
    // last branch below steps over it.
    at_ = skip_plain_json_words(text_, at_);
    if (at_end()) {
      fail("unexpected end of input inside a string");
      return escaped;
    }
    const unsigned char c = current();
    if (c == '"') {
      flush();
      ++at_;
      return escaped;
    }
    if (c == '\\') {
      flush();
      escaped = true;
      if (!scan_escape(out)) return escaped;
      // The next run starts after the escape, whose decoded form scan_escape has already written.
      plain_from = at_;
    } else if (c < 0x20) {
      fail(std::string("control character U+00") + kHex[c >> 4] + kHex[c & 0xF] +
           " must be escaped in a string");
      return escaped;
    } else if (c >= 0x80) {
      // A valid multi-byte character stays in the current run and is copied with it unchanged.
      if (!scan_utf8()) return escaped;
    } else {
      ++at_;
    }
  }
}

// Checks the UTF-8 sequence at the reader and moves past it.
bool JsonReader::scan_utf8() {
  const unsigned char lead = current();
  std::size_t length = 0;
  // The range of the second byte, narrowed after four leads: 0xE0 and 0xF0 could otherwise start
  // overlong forms, 0xED surrogates and 0xF4 code points above U+10FFFF. So 0xED 0xA0 0x80 is
  // refused, as 0xA0 is above 0x9F.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  // A lead that matched no range, such as 0xC0 or a lone continuation byte, has length 0. Testing
  // the length first keeps the loop inside the text.
  bool valid = length > 0 && at_ + length <= text_.size();
  for (std::size_t i = 1; valid && i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text_[at_ + i]);
    valid = byte >= (i == 1 ? low : 0x80) && byte <= (i == 1 ? high : 0xBF);
  }
  if (!valid) {
    fail("invalid UTF-8 in a string");
    return false;
  }
  at_ += length;
  return true;
}

bool JsonReader::scan_escape(std::string* out) {
  ++at_;  // the backslash
  if (at_end()) {
    fail("unexpected end of input inside a string");
    return false;
  }
  const char c = text_[at_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default:
      // Back onto the character, so that the error names it and gives its position.
      --at_;
      fail_here("an escape: one of \" \\ / b f n r t u");
      return false;
  }
  if (c != 'u') {
    if (out != nullptr) out->push_back(plain);
    return true;
  }
  auto four_hex = [&](std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = at_end() ? -1 : hex_value(current());
      if (digit < 0) {
        fail_here("four hexadecimal digits after \\u");
        return false;
      }
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++at_;
    }
    return true;
  };
  std::uint32_t code_point = 0;
  if (!four_hex(code_point)) return false;
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
    fail("a \\u escape of U+DC00..U+DFFF must follow one of U+D800..U+DBFF");
    return false;
  }
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    std::uint32_t low = 0;
    const bool escape_follows = text_.substr(at_, 2) == "\\u";
    if (escape_follows) at_ += 2;
    // The order matters: `low` is read only when an escape follows, and if its digits are bad, the
    // more exact error of four_hex came first and is kept.
    if (!escape_follows || !four_hex(low) || low < 0xDC00 || low > 0xDFFF) {
      fail("a \\u escape of U+D800..U+DBFF must be followed by one of U+DC00..U+DFFF");
      return false;
    }
    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out != nullptr) append_utf8(code_point, *out);
  return true;
}

void JsonReader::open(bool object) {
  // depth_ counts the levels now open, so the 128th still opens and the 129th is refused.
  if (depth_ >= kMaxJsonDepth) {
    if (error_.empty()) error_ = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return;
  }
  ++at_;  // the bracket or brace
  // An entry left by an earlier object or array at this depth is taken again, which is why its
  // state is reset below.
  if (open_.size() <= depth_) open_.emplace_back();
  Open& level = open_[depth_++];
  level.first = true;
  if (object) level.keys.clear();
}

void JsonReader::begin_object() {
  if (peek() != JsonKind::object) {
    fail_here("an object");
    return;
  }
  open(true);
}

bool JsonReader::next_key(std::string_view& key) { return read_key(key, true); }

bool JsonReader::next_key_unchecked(std::string_view& key) { return read_key(key, false); }

bool JsonReader::read_key(std::string_view& key, bool remember) {
  if (failed()) return false;
  // After begin_object there is either an open level here or a failure, which has already returned
  // above.
  Open& level = open_[depth_ - 1];
  skip_whitespace();
  if (!at_end() && current() == '}') {
    ++at_;
    --depth_;
    return false;
  }
  if (!level.first) {
    if (at_end() || current() != ',') {
      fail_here("',' or '}' after a member");
      return false;
    }
    ++at_;
    skip_whitespace();
  }
  level.first = false;
  // A '}' after a comma ends up here, so {"a":1,} is refused.
  if (at_end() || current() != '"') {
    fail_here("a key");
    return false;
  }
  // A key without escapes is a view of the text itself; only one with
  // escapes is decoded, into the scratch buffer.
  const std::size_t start = at_;
  const bool escaped = scan_string(nullptr);
  if (failed()) return false;
  const std::string_view raw = text_.substr(start + 1, at_ - 2 - start);
  if (escaped) {
    at_ = start;
    key_buffer_.clear();
    scan_string(&key_buffer_);
  }
  key = escaped ? std::string_view(key_buffer_) : raw;
  if (remember && !level.keys.insert(key, escaped)) {
    if (error_.empty()) error_ = "duplicate key " + json_string_literal(key) + " in an object";
    return false;
  }
  skip_whitespace();
  if (at_end() || current() != ':') {
    fail_here("':' after a key");
    return false;
  }
  // The caller must now read or skip the value; otherwise the next call finds it where a ',' or
  // '}' should be.
  ++at_;
  return true;
}

void JsonReader::begin_array() {
  if (peek() != JsonKind::array) {
    fail_here("an array");
    return;
  }
  open(false);
}

bool JsonReader::next_item() {
  if (failed()) return false;
  Open& level = open_[depth_ - 1];
  skip_whitespace();
  if (!at_end() && current() == ']') {
    ++at_;
    --depth_;
    return false;
  }
  if (!level.first) {
    if (at_end() || current() != ',') {
      fail_here("',' or ']' after an item");
      return false;
    }
    ++at_;
  }
  // Whether an item really follows is left to the caller's read: in [1,] that read meets the ']'
  // and fails.
  level.first = false;
  return true;
}

// Uses the same methods as a caller would, so skipped text gets the same checks, repeated keys
// included. It calls itself for nested values, and the limit in open() bounds how deep that goes.
void JsonReader::skip_value() {
  switch (peek()) {
    case JsonKind::object: {
      begin_object();
      std::string_view key;
      while (next_key(key)) skip_value();
      return;
    }
    case JsonKind::array:
      begin_array();
      while (next_item()) skip_value();
      return;
    case JsonKind::string:
      if (!failed()) scan_string(nullptr);
      return;
    case JsonKind::number:
      read_number();
      return;
    case JsonKind::boolean:
      read_boolean();
      return;
    // Also what peek() answers after a failure; the first error then stays.
    case JsonKind::null:
      read_null();
      return;
  }
}

std::string_view JsonReader::raw_value() {
  // Done before `start` is noted, so that the span begins at the value and not at the whitespace
  // before it.
  skip_whitespace();
  const std::size_t start = at_;
  skip_value();
  return failed() ? std::string_view() : text_.substr(start, at_ - start);
}

void JsonReader::finish() {
  if (failed()) return;
  skip_whitespace();
  // Refuses a second value, such as the 2 in "1 2".
  if (!at_end()) fail_here("the end of the text after the value");
}

}  // namespace tavorin::sync
