// The hash cache answers only for the stamp a hash was made under, and
// keeps the files used most recently.
#include "lib/hash_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace tavorin::sync {
namespace {

port::FileStamp stamp(uint64_t size, int64_t changed = 1) { return {size, 1, changed, 1, size}; }

TEST(HashCache, AnswersOnlyForTheSameStamp) {
  HashCache hashes;
  hashes.remember("/songs/a", stamp(10), "hash-a");
  EXPECT_EQ(hashes.find("/songs/a", stamp(10)), "hash-a");
  EXPECT_EQ(hashes.find("/songs/a", stamp(10, 2)), std::nullopt);
  EXPECT_EQ(hashes.find("/songs/b", stamp(10)), std::nullopt);
  hashes.remember("/songs/a", stamp(11), "hash-a2");
  EXPECT_EQ(hashes.find("/songs/a", stamp(10)), std::nullopt);
  EXPECT_EQ(hashes.find("/songs/a", stamp(11)), "hash-a2");
}

TEST(HashCache, KeepsTheFilesUsedMostRecently) {
  HashCache hashes;
  for (std::size_t i = 0; i < kHashCacheEntries; ++i) hashes.remember("/songs/" + std::to_string(i), stamp(i), "h");
  EXPECT_TRUE(hashes.find("/songs/0", stamp(0)));  // now the most recent
  hashes.remember("/songs/new", stamp(99), "h");
  EXPECT_TRUE(hashes.find("/songs/0", stamp(0)));
  EXPECT_FALSE(hashes.find("/songs/1", stamp(1)));  // the least recent went
  EXPECT_TRUE(hashes.find("/songs/new", stamp(99)));
}

}  // namespace
}  // namespace tavorin::sync
