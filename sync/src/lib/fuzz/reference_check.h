// What the fuzz targets of the wire JSON check against the document-tree
// reference (tree_json_reference.h): the same verdict on every text, the
// same value when both read one, the same error text when both refuse it
// for the same kind of reason, and the same bytes (or the same error) from
// both writers.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "lib/fuzz/round_trip_check.h"
#include "lib/result.h"

namespace tavorin::sync::fuzzing {

// Syntax errors are worded by each parser in its own way; every other error
// text (repeated keys, nesting, the shape of records and messages) is ours
// and must match.
inline bool is_syntax_error(const std::string& text) {
  return text.starts_with("parse error") || text.starts_with("number overflow");
}

// The reference takes a NUL byte outside a string for the end of the text
// and ignores what follows it; ours refuses it like any other stray byte. So
// a text with a NUL byte is refused by ours, and its part before the byte
// must read as the reference reads the whole text.
template <class Value, class Read>
void check_same_reading(std::string_view text, Read read, const Result<Value>& reference) {
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    if (read(text).ok()) fail("read a text with a NUL byte", std::string(text));
    text = text.substr(0, nul);
  }
  const Result<Value> ours = read(text);
  const std::string input(text);
  if (ours.ok() != reference.ok()) {
    fail(ours.ok() ? "read what the reference refuses" : "refused what the reference reads",
         input + " -> " + (ours.ok() ? reference.error().message() : ours.error().message()));
  }
  if (ours.ok()) {
    if (!(*ours == *reference)) fail("read a different value than the reference", input);
    return;
  }
  const std::string& mine = ours.error().message();
  const std::string& theirs = reference.error().message();
  if (is_syntax_error(mine) && is_syntax_error(theirs)) return;
  if (mine != theirs) fail("refused with another reason than the reference", input + " -> " + mine + " | " + theirs);
}

template <class Written>
void check_same_writing(const Written& ours, const Written& reference) {
  if (ours.ok() != reference.ok()) {
    fail("the writers disagree", ours.ok() ? reference.error().message() : ours.error().message());
  }
  if (ours.ok() && *ours != *reference) fail("wrote other bytes than the reference", *ours + " | " + *reference);
  if (!ours.ok() && ours.error().message() != reference.error().message()) {
    fail("the writers fail differently", ours.error().message() + " | " + reference.error().message());
  }
}

// Cuts fuzz input into strings (possibly not UTF-8) to build records from.
class Pieces {
 public:
  explicit Pieces(std::string_view bytes) : bytes_(bytes) {}

  // The next piece: up to the next 0xFF byte, or the rest.
  std::string next() {
    const std::size_t end = std::min(bytes_.find('\xff'), bytes_.size());
    std::string piece(bytes_.substr(0, end));
    bytes_.remove_prefix(std::min(end + 1, bytes_.size()));
    return piece;
  }
  std::optional<std::string> maybe() {
    std::string piece = next();
    if (piece.empty()) return std::nullopt;
    return piece;
  }
  bool flag() { return !bytes_.empty() && (static_cast<unsigned char>(bytes_.front()) & 1) != 0; }

 private:
  std::string_view bytes_;
};

}  // namespace tavorin::sync::fuzzing
