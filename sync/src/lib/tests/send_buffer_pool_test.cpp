// The buffers a song is sent from: let go of by the stream (on its own
// thread), they come back to be filled again instead of new ones being made.
#include "lib/send_buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavorin::sync {
namespace {

TEST(SendBufferPool, BuffersComeBackWhenTheirLastHolderLetsGo) {
  auto pool = SendBufferPool::make(1024);
  auto first = pool->take();
  ASSERT_EQ(first->size(), 1024u);
  first->resize(10);  // the last piece of a file, sent short
  std::shared_ptr<const std::vector<std::uint8_t>> held = first;
  first.reset();
  auto second = pool->take();
  EXPECT_NE(second.get(), held.get()) << "a buffer still held is not handed out";
  EXPECT_EQ(pool->made(), 2u);

  std::thread stream([held = std::move(held)]() mutable { held.reset(); });
  stream.join();
  auto again = pool->take();
  EXPECT_EQ(again->size(), 1024u) << "whole again";
  EXPECT_EQ(pool->made(), 2u) << "the returned buffer was used, none made";
}

TEST(SendBufferPool, ABufferOutlivesItsSender) {
  std::shared_ptr<const std::vector<std::uint8_t>> held;
  {
    auto pool = SendBufferPool::make(64);
    held = pool->take();
  }
  EXPECT_EQ(held->size(), 64u);
  held.reset();  // goes back to a pool nobody else holds, which then ends
}

}  // namespace
}  // namespace tavorin::sync
