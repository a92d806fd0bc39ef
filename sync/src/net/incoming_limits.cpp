/*
 * Turns a peer address into the key it is counted under, and keeps the counts per source and in
 * total. has_room() only looks and add() does not check, so callers ask first, then add, and later
 * remove with the same key.
 */
#include "net/incoming_limits.h"

#include <cstring>

#include "net/relay/relay_link.h"

namespace tavorin::net {

SourceKey source_of(const port::SockAddr& from) {
  SourceKey key;
  const auto address = from.to_endpoint().address();  // v4-mapped comes back as IPv4
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(key.bytes.data(), bytes.data(), 4);
    key.size = 4;
    return key;
  }
  const auto bytes = address.to_v6().to_bytes();
  // A relayed device is one source; a direct IPv6 peer is its /64.
  key.size = is_relay_stand_in(from) ? 16 : 8;
  // Bytes past size must stay zero, because operator== compares all 16.
  std::memcpy(key.bytes.data(), bytes.data(), key.size);
  return key;
}

bool SourceCounts::has_room(const SourceKey& source) const {
  if (total_ >= max_total_) return false;
  auto found = counts_.find(source);
  return found == counts_.end() || found->second < max_per_source_;
}

void SourceCounts::add(const SourceKey& source) {
  ++counts_[source];
  ++total_;
}

void SourceCounts::remove(const SourceKey& source) {
  auto found = counts_.find(source);
  if (found == counts_.end()) return;
  --total_;
  // Erasing at zero keeps the map to sources that still count.
  if (--found->second == 0) counts_.erase(found);
}

}  // namespace tavorin::net
