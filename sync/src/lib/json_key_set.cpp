/*
 * Searches a list while it holds at most 32 keys and a hash table from the 33rd on; a non-empty
 * table tells which is in use.
 */
#include "lib/json_key_set.h"

#include <algorithm>

namespace tavorin::sync {

bool JsonKeySet::insert(std::string_view key, bool copy) {
  if (hashed_.empty()) {
    if (std::find(listed_.begin(), listed_.end(), key) != listed_.end()) return false;
  } else if (hashed_.contains(key)) {
    return false;
  }
  // Copied before storing, since the stored view must point at the copy, whose list node never
  // moves.
  if (copy) key = copies_.emplace_front(key);
  if (!hashed_.empty()) {
    hashed_.insert(key);
  } else if (listed_.size() < kListedKeys) {
    listed_.push_back(key);
  } else {
    hashed_.insert(listed_.begin(), listed_.end());
    hashed_.insert(key);
    listed_.clear();
  }
  return true;
}

void JsonKeySet::clear() {
  listed_.clear();
  // Cleared only when used: an object of plain keys touches neither.
  if (!hashed_.empty()) hashed_.clear();
  if (!copies_.empty()) copies_.clear();
}

}  // namespace tavorin::sync
