/*
 * Appends key=value pairs to a line of text, quoting a value only where it could be misread.
 */
#include "relay/log_line.h"

#include <algorithm>

namespace tavorin::relay {

namespace {

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  // The cast keeps bytes from 0x80 up, as in UTF-8, from comparing as negative control characters
  // where char is signed.
  return std::any_of(value.begin(), value.end(), [](char c) {
    return c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

}  // namespace

LogLine& LogLine::field(std::string_view key, std::string_view value) {
  text_ += ' ';
  text_ += key;
  text_ += '=';
  if (!needs_quotes(value)) {
    text_ += value;
    return *this;
  }
  text_ += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') {
      text_ += '\\';
      text_ += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      text_ += '?';
    } else {
      text_ += c;
    }
  }
  text_ += '"';
  return *this;
}

}  // namespace tavorin::relay
