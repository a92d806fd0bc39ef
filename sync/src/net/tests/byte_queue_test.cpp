// ByteQueue: bytes put back in front come out first, before what was held,
// across chunk boundaries, and the memory it reports stays in step.
#include "net/quic/byte_queue.h"

#include <gtest/gtest.h>

#include <numeric>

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

}  // namespace
}  // namespace tavorin::net
