// DNS queries as the relay's responder answers them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "net/lookup/dns_txt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tavorin::net::RecordFinder find = [](const tavorin::net::EndpointId&) -> std::optional<std::string> {
    // Too long for one TXT string of 255 bytes, so any answer must split the text, here into
    // strings of 255, 255 and 90.
    return std::string(600, 'r');
  };
  (void)tavorin::net::dns_answer(std::span(data, size), "relay.test", find);
  return 0;
}
