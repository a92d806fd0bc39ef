// HashCache: the BLAKE3 of the song files a node has sent lately, so that a
// resumed transfer does not read the whole file again before its first byte.
//
// Entries are keyed by path and count only while the file's stamp (size,
// modification and change times, and which file it is) is the one it was
// hashed under: a file that changed in any way is hashed again. Holds the
// kHashCacheEntries files used most recently. Thread-safe.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "port/read_only_file.h"

namespace tavorin::sync {

inline constexpr std::size_t kHashCacheEntries = 64;

class HashCache {
 public:
  std::optional<std::string> find(const std::string& path, const port::FileStamp& stamp);
  void remember(const std::string& path, const port::FileStamp& stamp, std::string hash);

 private:
  struct Entry {
    std::string path;
    port::FileStamp stamp;
    std::string hash;
  };
  using Recent = std::list<Entry>;  // the most recently used first

  std::mutex mutex_;
  Recent recent_;
  std::unordered_map<std::string, Recent::iterator> by_path_;
};

}  // namespace tavorin::sync
