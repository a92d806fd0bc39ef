// The key a TLS peer shows: a raw public key (RFC 7250), the DER
// SubjectPublicKeyInfo from its Certificate message. Only an Ed25519 key
// that is a valid point counts; it is the peer's EndpointId.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "net/endpoint_id.h"

namespace tavorin::net {

std::optional<EndpointId> endpoint_id_of_peer_key(std::span<const uint8_t> der);

}  // namespace tavorin::net
