// Requests and responses parsed from arbitrary text: never a crash or a
// leak, and whatever is read writes back to the same message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/fuzz/round_trip_check.h"
#include "lib/messages.h"

using namespace tavorin::sync;

namespace {

template <class Message>
Result<std::string> write(const Message& message) {
  std::string out;
  auto written = append_json(message, out);
  if (!written) return std::move(written).error();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = parse_request(text); request.ok()) {
    fuzzing::check_round_trip(*request, write<Request>, parse_request);
  }
  if (auto response = parse_response(text); response.ok()) {
    fuzzing::check_round_trip(*response, write<Response>, parse_response);
  }
  return 0;
}
