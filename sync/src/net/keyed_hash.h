// A hash for map keys that others choose (connection IDs, relayed senders'
// ids): SipHash under a key drawn once per process, so nobody outside can
// make many keys fall into one bucket and turn look-ups into scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavorin::net {

size_t keyed_hash(std::span<const uint8_t> bytes);

}  // namespace tavorin::net
