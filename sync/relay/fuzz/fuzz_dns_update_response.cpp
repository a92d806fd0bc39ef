// A DNS server's response to an UPDATE as the relay's publisher reads it: the
// message walked section by section, then its TSIG record checked.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "relay/dns_update_message.h"
#include "relay/tsig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tavorin::relay::TsigKey key{"tavorin-relay", std::vector<uint8_t>(32, 0x5a)};
  static const std::vector<uint8_t> request_mac(32, 0xa5);
  const std::span<const uint8_t> message(data, size);
  auto response = tavorin::relay::parse_response(message);
  if (response && response->tsig)
    (void)tavorin::relay::tsig_verify(message, *response->tsig, key, request_mac, 1700000000);
  return 0;
}
