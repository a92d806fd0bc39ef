/*
 * Keeps one address per endpoint id, the latest inserted.
 */
#include "lib/address_book.h"

namespace tavorin::sync {

void AddressBook::insert(net::PeerAddress address) {
  // Copied first: the key must not refer into an address being moved from.
  auto id = address.id;
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(id, std::move(address));
}

std::optional<net::PeerAddress> AddressBook::find(const net::EndpointId& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavorin::sync
