// LogLine: one relay event as a line that journald and log shippers split
// into fields: a short event word, then key=value pairs. Values with spaces,
// quotes or '=' are quoted, with '"' and '\' escaped and control characters
// replaced, so a field never spills into the next one or the next line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavorin::relay {

class LogLine {
 public:
  explicit LogLine(std::string_view event) : text_(event) {}
  LogLine& field(std::string_view key, std::string_view value);
  LogLine& field(std::string_view key, uint64_t value) { return field(key, std::to_string(value)); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace tavorin::relay
