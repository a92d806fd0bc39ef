#include "lib/connection_table.h"

namespace tavorin::sync {

std::optional<net::Connection> ConnectionTable::find(const Key& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ConnectionTable::store(const Key& key, net::Connection connection) {
  entries_.insert_or_assign(key, std::move(connection));
}

void ConnectionTable::remove(const Key& key) { entries_.erase(key); }

}  // namespace tavorin::sync
