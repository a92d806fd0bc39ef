// Address records and device ids come from other programs: any text must give
// a value or a clear error, and a value must write back to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/peer_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavorin::net::EndpointId::parse(text);
  auto parsed = tavorin::net::PeerAddress::from_json(text);
  if (!parsed.ok()) {
    if (parsed.error().message().empty()) std::abort();
    return 0;
  }
  auto again = tavorin::net::PeerAddress::from_json(parsed->to_json());
  if (!again.ok() || !again->same_as(*parsed)) std::abort();
  return 0;
}
