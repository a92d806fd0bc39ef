// ServiceAddresses: full addresses of services that the host supplied, shared
// by a link and all its listeners. Empty in normal use, where services are
// found by their id alone. Thread-safe; the lock is held only for one lookup
// or one insertion.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "net/endpoint_id.h"
#include "net/peer_address.h"

namespace tavorin::service {

class ServiceAddresses {
 public:
  // Stores `address` under the id it names, replacing an earlier one.
  void put(net::PeerAddress address);
  std::optional<net::PeerAddress> find(const net::EndpointId& service) const;

 private:
  mutable std::mutex mutex_;
  std::map<net::EndpointId, net::PeerAddress> addresses_;
};

}  // namespace tavorin::service
