// ConnectionTable: the connections this node opened as a requester, keyed by
// (peer, protocol).
//
// Each key has a slot with an asynchronous lock of its own, held by whoever
// connects for that key across the whole connection attempt: one attempt per
// peer and protocol at a time, while requests to other peers, and requests
// that find a live cached connection, never wait behind it. The map itself is
// behind an ordinary lock, held only to look up or change an entry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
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

  // The lock of the attempts for `key`; it lives as long as the table.
  runtime::AsyncMutex& attempts(const Key& key);

  // The cached connection for `key`, without waiting for any attempt.
  std::optional<net::Connection> find(const Key& key) const;
  void store(const Key& key, net::Connection connection);
  // Forgets `stale` if it is still the entry for `key` (a newer connection
  // someone else made meanwhile stays).
  void remove(const Key& key, const net::Connection& stale);

 private:
  struct Slot {
    runtime::AsyncMutex attempts;
    std::optional<net::Connection> connection;
  };
  Slot& slot(const Key& key);

  mutable std::mutex mutex_;
  std::map<Key, std::unique_ptr<Slot>> slots_;
};

}  // namespace tavorin::sync
