// The built-in preset of the peer network: the relays and the address
// look-up an endpoint started through the exported C interface uses. Fixed
// when the library is built (CMake cache values TAVORIN_PRESET_RELAY_URLS,
// TAVORIN_PRESET_DNS_ORIGIN and TAVORIN_PRESET_DNS_SERVER, in
// cmake/TavorinPreset.cmake). Tests and tools build their own EndpointConfig.
#pragma once

#include "net/endpoint.h"

namespace tavorin::binding {

net::EndpointConfig builtin_preset();

}  // namespace tavorin::binding
