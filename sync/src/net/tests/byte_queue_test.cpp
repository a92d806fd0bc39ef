// ByteQueue: bytes put back in front come out first, before what was held,
// across chunk boundaries; the caller's bytes held in place mix with copied
// ones in stream order and are let go once dropped; drained chunks are kept
// for reuse up to the queue's own number; the memory it reports stays in step
// throughout.
#include "net/quic/byte_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <vector>

namespace tavorin::net {
namespace {

class CountingAccount final : public ChunkAccount {
 public:
  void changed(size_t before, size_t after) override { held += after - before; }
  size_t held = 0;
};

std::vector<uint8_t> counting(size_t n, uint8_t from) {
  std::vector<uint8_t> out(n);
  std::iota(out.begin(), out.end(), from);
  return out;
}

TEST(ByteQueueTest, UnreadBytesComeOutFirst) {
  struct Case {
    size_t held;
    size_t unread;
  };
  const size_t chunk = ByteQueue::kChunk;
  for (const Case& c : {Case{0, 10}, Case{100, 10}, Case{chunk - 5, 10}, Case{3 * chunk + 7, chunk + 1}, Case{10, 0}}) {
    SCOPED_TRACE(testing::Message() << c.held << " held, " << c.unread << " put back");
    auto account = std::make_shared<CountingAccount>();
    ByteQueue q;
    q.set_account(account);
    // Some bytes were read already, so the front is inside a chunk.
    const auto before = counting(1000, 200);
    q.append(before.data(), before.size());
    std::vector<uint8_t> sink(before.size());
    ASSERT_EQ(q.read(sink.data(), sink.size()), before.size());
    const auto held = counting(c.held, 7);
    q.append(held.data(), held.size());
    const auto back = counting(c.unread, 99);
    q.unread(back.data(), back.size());
    ASSERT_EQ(q.size(), c.held + c.unread);
    EXPECT_EQ(account->held, q.footprint());
    std::vector<uint8_t> out(q.size());
    ASSERT_EQ(q.read(out.data(), out.size()), out.size());
    std::vector<uint8_t> expected = back;
    expected.insert(expected.end(), held.begin(), held.end());
    EXPECT_TRUE(out == expected);
    EXPECT_EQ(q.size(), 0u);
    q.trim();
    EXPECT_EQ(account->held, q.footprint());
  }
}

// Copied and held-in-place bytes, in a table of runs: pieces() gives the
// stream back in order from any offset, dropping lets every held buffer go,
// and the footprint counts the chunks and the held bytes.
TEST(ByteQueueTest, HeldBytesMixWithCopiedOnes) {
  const size_t chunk = ByteQueue::kChunk;
  struct Run {
    bool held;
    size_t size;
  };
  const std::vector<std::vector<Run>> cases = {
      {{true, 1 << 20}},
      {{false, 100}, {true, 3000}, {false, 100}},
      {{false, chunk + 5}, {true, 1}, {true, 2 * chunk}, {false, 7}},
      {{true, 10}, {true, 20}, {false, chunk}, {true, 30}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    auto account = std::make_shared<CountingAccount>();
    ByteQueue q;
    q.set_account(account);
    std::vector<uint8_t> stream;
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> owners;
    size_t held_bytes = 0;
    for (const Run& run : cases[k]) {
      auto bytes = std::make_shared<const std::vector<uint8_t>>(counting(run.size, static_cast<uint8_t>(stream.size())));
      stream.insert(stream.end(), bytes->begin(), bytes->end());
      if (run.held) {
        q.append_shared(bytes, bytes->data(), bytes->size());
        owners.push_back(bytes);
        held_bytes += run.size;
      } else {
        q.append(bytes->data(), bytes->size());
      }
    }
    ASSERT_EQ(q.size(), stream.size());
    EXPECT_EQ(account->held, q.footprint());
    EXPECT_GE(q.footprint(), held_bytes);
    EXPECT_LE(q.footprint(), held_bytes + (stream.size() - held_bytes + cases[k].size() * chunk));
    // From a few offsets, the pieces spell the rest of the stream.
    for (size_t from : {size_t{0}, size_t{1}, stream.size() / 3, stream.size() - 1}) {
      std::vector<uint8_t> got;
      uint64_t at = from;
      ngtcp2_vec vec[4];
      while (size_t n = q.pieces(at, vec, 4)) {
        for (size_t i = 0; i < n; ++i) {
          got.insert(got.end(), vec[i].base, vec[i].base + vec[i].len);
          at += vec[i].len;
        }
      }
      EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin() + static_cast<std::ptrdiff_t>(from),
                             stream.end()) && got.size() == stream.size() - from)
          << "from " << from;
    }
    // Dropping the front in steps lets the held buffers go.
    for (uint64_t upto = 0; upto < stream.size(); upto += 777) {
      q.drop_until(upto);
      EXPECT_EQ(account->held, q.footprint());
    }
    q.drop_until(stream.size());
    for (const auto& owner : owners) EXPECT_EQ(owner.use_count(), 1);
    q.trim();
    EXPECT_EQ(q.footprint(), 0u);
    EXPECT_EQ(account->held, 0u);
  }
}


// A queue that fills and empties keeps up to its number of drained chunks
// and takes them again before any new one, so refilling to the same level
// costs no memory beyond the first fill; trim gives them all back.
TEST(ByteQueueTest, DrainedChunksAreKeptUpToTheQueuesNumber) {
  const size_t chunk = ByteQueue::kChunk;
  struct Case {
    size_t spare;   // the queue's number (0: the default)
    size_t chunks;  // filled, then drained, twice
  };
  for (const Case& c : {Case{0, 1}, Case{0, 5}, Case{16, 5}, Case{16, 16}, Case{16, 40}, Case{1, 3}}) {
    SCOPED_TRACE(testing::Message() << c.spare << " kept at most, " << c.chunks << " chunks");
    auto account = std::make_shared<CountingAccount>();
    ByteQueue q = c.spare ? ByteQueue(c.spare) : ByteQueue();
    q.set_account(account);
    const size_t kept = std::min(c.spare ? c.spare : ByteQueue::kSpareChunks, c.chunks);
    const auto bytes = counting(c.chunks * chunk, 3);
    std::vector<uint8_t> out(bytes.size());
    for (int fill = 0; fill < 2; ++fill) {
      q.append(bytes.data(), bytes.size());
      EXPECT_EQ(q.footprint(), c.chunks * chunk) << "fill " << fill;
      ASSERT_EQ(q.read(out.data(), out.size()), bytes.size());
      EXPECT_TRUE(out == bytes);
      EXPECT_EQ(q.footprint(), kept * chunk) << "fill " << fill;
      EXPECT_EQ(q.free_capacity(), kept * chunk);
      EXPECT_EQ(account->held, q.footprint());
    }
    q.trim();
    EXPECT_EQ(q.footprint(), 0u);
    EXPECT_EQ(account->held, 0u);
  }
}

}  // namespace
}  // namespace tavorin::net
