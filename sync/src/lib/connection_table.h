// ConnectionTable: the connections this node opened as a requester, keyed by
// (peer, protocol), behind an asynchronous lock.
//
// The lock is taken by whoever connects and held across the whole connection
// attempt, so a node connects to one device at a time; the refusal check only
// ever tries the lock. The map itself is touched only by the lock's holder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "runtime/async_mutex.h"
#include "net/connection.h"
#include "net/endpoint_id.h"

namespace tavorin::sync {

class ConnectionTable {
 public:
  using Key = std::pair<net::EndpointId, std::string>;

  runtime::AsyncMutex& lock() { return mutex_; }

  // The following require the lock.
  std::optional<net::Connection> find(const Key& key) const;
  void store(const Key& key, net::Connection connection);
  void remove(const Key& key);

 private:
  runtime::AsyncMutex mutex_;
  std::map<Key, net::Connection> entries_;
};

}  // namespace tavorin::sync
