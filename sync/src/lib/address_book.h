// AddressBook: where devices can be reached, as the host told the node with
// add_peer_address. Entries are replaced, never removed. Thread-safe; the
// lock is held only while an entry is read or written.
#pragma once

#include <mutex>
#include <optional>
#include <unordered_map>

#include "net/endpoint_id.h"
#include "net/peer_address.h"

namespace tavorin::sync {

class AddressBook {
 public:
  void insert(net::PeerAddress address);
  std::optional<net::PeerAddress> find(const net::EndpointId& id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<net::EndpointId, net::PeerAddress> entries_;
};

}  // namespace tavorin::sync
