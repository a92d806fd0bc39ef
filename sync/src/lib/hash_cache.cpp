/*
 * Keeps file hashes in a list ordered by last use, plus a map from path to list position, both
 * changed together under one lock.
 */
#include "lib/hash_cache.h"

#include <utility>

namespace tavorin::sync {

std::optional<std::string> HashCache::find(const std::string& path, const port::FileStamp& stamp) {
  std::lock_guard lock(mutex_);
  auto found = by_path_.find(path);
  if (found == by_path_.end() || found->second->stamp != stamp) return std::nullopt;
  // Splicing relinks the node without moving it, so the iterator in the map stays valid.
  recent_.splice(recent_.begin(), recent_, found->second);
  return found->second->hash;
}

void HashCache::remember(const std::string& path, const port::FileStamp& stamp, std::string hash) {
  std::lock_guard lock(mutex_);
  if (auto found = by_path_.find(path); found != by_path_.end()) {
    recent_.erase(found->second);
    by_path_.erase(found);
  }
  recent_.push_front(Entry{path, stamp, std::move(hash)});
  by_path_[path] = recent_.begin();
  if (recent_.size() > kHashCacheEntries) {
    // The map goes first: its key is read from the node that pop_back destroys.
    by_path_.erase(recent_.back().path);
    recent_.pop_back();
  }
}

}  // namespace tavorin::sync
