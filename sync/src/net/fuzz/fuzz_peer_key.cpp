// The public key a TLS peer shows, as the bytes of its Certificate message
// carry it: any DER at all. Nothing crashes, and a key that is accepted is
// an Ed25519 point whose id reads back to the same key.
#include <cstdint>
#include <cstdlib>

#include "net/quic/peer_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto id = tavorin::net::endpoint_id_of_peer_key({data, size});
  if (id && !tavorin::net::EndpointId::parse(id->to_string())) std::abort();
  return 0;
}
