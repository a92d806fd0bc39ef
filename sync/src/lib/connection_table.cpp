/*
 * Caches a connection per key in slots that are created on demand and never erased, only emptied.
 */
#include "lib/connection_table.h"

namespace tavorin::sync {

// Call with mutex_ held; a new key starts as a null pointer, filled here.
ConnectionTable::Slot& ConnectionTable::slot(const Key& key) {
  auto& slot = slots_[key];
  if (!slot) slot = std::make_unique<Slot>();
  return *slot;
}

runtime::AsyncMutex& ConnectionTable::attempts(const Key& key) {
  std::lock_guard lock(mutex_);
  return slot(key).attempts;
}

std::optional<net::Connection> ConnectionTable::find(const Key& key) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(key);
  if (it == slots_.end()) return std::nullopt;
  // Still empty when attempts() made the slot but nothing was stored.
  return it->second->connection;
}

void ConnectionTable::store(const Key& key, net::Connection connection) {
  std::lock_guard lock(mutex_);
  slot(key).connection = std::move(connection);
}

void ConnectionTable::remove(const Key& key, const net::Connection& stale) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(key);
  // Only the connection is reset, so references from attempts() stay valid.
  if (it != slots_.end() && it->second->connection == stale) it->second->connection.reset();
}

}  // namespace tavorin::sync
