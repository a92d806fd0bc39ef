/*
 * Looks for the end of a request head in the bytes received so far and, once it is there, checks
 * and splits the request line. Nothing is kept between calls, so each one scans from the first
 * byte again. The result starts as Incomplete, turns Malformed when the end is found, and becomes
 * Complete after the last check passes.
 */
#include "relay/http_request.h"

#include <algorithm>

namespace tavorin::relay {

namespace {

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_target_char(char c) { return c > 0x20 && c < 0x7f; }

// The end of the head (just past the empty line), or npos.
size_t head_end(std::string_view bytes) {
  for (size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    const size_t next = i + 1;
    if (next < bytes.size() && bytes[next] == '\n') return next + 1;
    // With a CR as the last byte so far neither test matches, and the head stays incomplete until
    // the next byte arrives.
    if (next + 1 < bytes.size() && bytes[next] == '\r' && bytes[next + 1] == '\n') return next + 2;
  }
  return std::string_view::npos;
}

}  // namespace

HttpRequestHead read_request_head(std::string_view bytes) {
  HttpRequestHead head;
  const size_t end = head_end(bytes);
  if (end == std::string_view::npos) return head;
  head.length = end;
  head.state = HttpRequestHead::State::Malformed;
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  const size_t first_space = line.find(' ');
  if (first_space == std::string_view::npos || first_space == 0) return head;
  const std::string_view method = line.substr(0, first_space);
  const std::string_view rest = line.substr(first_space + 1);
  const size_t second_space = rest.find(' ');
  if (second_space == std::string_view::npos || second_space == 0) return head;
  const std::string_view target = rest.substr(0, second_space);
  // Holds everything after the second space, so a line with a further space fails the exact
  // comparison below.
  const std::string_view version = rest.substr(second_space + 1);
  if (!std::all_of(method.begin(), method.end(), is_token_char)) return head;
  if (!std::all_of(target.begin(), target.end(), is_target_char)) return head;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return head;

  head.state = HttpRequestHead::State::Complete;
  head.method = method;
  head.path = target.substr(0, target.find('?'));
  return head;
}

}  // namespace tavorin::relay
