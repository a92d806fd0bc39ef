// The keys seen so far in one JSON object, to refuse one given twice.
#pragma once

#include <cstddef>
#include <forward_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tavorin::sync {

// Our objects have a dozen keys, so a short list is searched in order; a
// hostile object with many thousands of keys moves the set into a hash
// table so that checking stays linear in the text.
class JsonKeySet {
 public:
  // Adds `key`, or returns false when it is already in the set. A key that
  // only lives in a scratch buffer is given with `copy`; otherwise the view
  // must stay valid until clear().
  bool insert(std::string_view key, bool copy);
  void clear();

 private:
  static constexpr std::size_t kListedKeys = 32;

  std::vector<std::string_view> listed_;
  std::unordered_set<std::string_view> hashed_;
  std::forward_list<std::string> copies_;
};

}  // namespace tavorin::sync
