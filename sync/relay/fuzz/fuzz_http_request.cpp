// Request heads as the metrics responder reads them, whole and cut short.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto head = tavorin::relay::read_request_head(bytes);
  if (head.state != tavorin::relay::HttpRequestHead::State::Incomplete && head.length > size) __builtin_trap();
  (void)tavorin::relay::read_request_head(bytes.substr(0, size / 2));
  return 0;
}
