// The head of an HTTP/1.1 request as the metrics responder reads it: only the
// request line matters, the header fields are skipped. Bytes arrive in pieces;
// read_request_head says whether the head is complete yet.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavorin::relay {

struct HttpRequestHead {
  enum class State { Incomplete, Complete, Malformed };
  State state = State::Incomplete;
  std::string method;
  std::string path;    // the target without its query
  size_t length = 0;   // bytes of the head, blank line included, when complete
};

// `bytes` is what the connection sent so far. Lines end in CRLF (a bare LF is
// taken too); the head ends at the first empty line.
HttpRequestHead read_request_head(std::string_view bytes);

}  // namespace tavorin::relay
