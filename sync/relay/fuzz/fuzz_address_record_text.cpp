// Address record texts as the relay and the look-up read them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/lookup/address_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto id = tavorin::net::EndpointId::of_secret(tavorin::net::SecretKey{1});
  auto record = tavorin::net::AddressRecord::verified(std::string_view(reinterpret_cast<const char*>(data), size), id);
  if (record) (void)record->to_peer_address();
  return 0;
}
