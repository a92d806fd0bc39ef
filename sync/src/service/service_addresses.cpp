/*
 * Keeps one address per service id; find() returns a copy, so a later put() does not alter what a
 * caller already holds.
 */
#include "service/service_addresses.h"

#include <utility>

namespace tavorin::service {

void ServiceAddresses::put(net::PeerAddress address) {
  std::lock_guard lock(mutex_);
  // Copied out before address is moved from.
  auto id = address.id;
  addresses_.insert_or_assign(id, std::move(address));
}

std::optional<net::PeerAddress> ServiceAddresses::find(const net::EndpointId& service) const {
  std::lock_guard lock(mutex_);
  auto found = addresses_.find(service);
  if (found == addresses_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tavorin::service
