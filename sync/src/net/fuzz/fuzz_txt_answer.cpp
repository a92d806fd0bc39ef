// DNS answers as a look-up receives them, from any server on the path: read
// with c-ares, each TXT record's strings joined, each text checked as an
// address record for a fixed id. Nothing crashes, no text is longer than the
// answer it came from, and a record that verifies is fresh or refused.
#include <cstdint>
#include <cstdlib>

#include "net/lookup/address_record.h"
#include "net/lookup/txt_answer.h"

using namespace tavorin::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const EndpointId id = [] {
    SecretKey k;
    k.fill(0x0e);
    return EndpointId::of_secret(k);
  }();
  size_t joined = 0;
  for (const auto& text : txt_records(data, size)) {
    joined += text.size();
    auto record = AddressRecord::verified(text, id);
    if (record) {
      (void)record->fresh_at(record_time_now());
      (void)record->to_peer_address().to_json();
    }
  }
  if (joined > size) std::abort();
  return 0;
}
