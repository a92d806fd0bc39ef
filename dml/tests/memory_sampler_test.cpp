/*
 * Feeds MemorySampler scripted readings and checks the peak it keeps and that stop() ends the
 * sampling.
 */
#include "memory_sampler.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavorin::dml {
namespace {

// The peak is the largest sample, not the last; unknown (-1) samples never
// lower it below its start of 0.
TEST(MemorySampler, KeepsTheLargestSample) {
  const std::vector<int64_t> samples = {-1, 5, 40, 10, -1};
  // Shared between the sampling function and the waiting test, hence atomic.
  std::atomic<size_t> next{0};
  MemorySampler sampler([&] {
    const size_t i = next.fetch_add(1);
    return i < samples.size() ? samples[i] : int64_t{3};
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for one call more than the list holds, so that the fifth sample has been handled and not
  // just requested; the deadline keeps a stalled sampler from hanging the test.
  while (next.load() < samples.size() + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sampler.stop();
  EXPECT_EQ(sampler.peak(), 40);
  const size_t after_stop = next.load();
  std::this_thread::sleep_for(MemorySampler::kPeriod * 3);
  EXPECT_EQ(next.load(), after_stop) << "sampling went on after stop()";
}

TEST(MemorySampler, UnknownFiguresLeaveThePeakAtZero) {
  MemorySampler sampler([] { return int64_t{-1}; });
  std::this_thread::sleep_for(MemorySampler::kPeriod * 2);
  sampler.stop();
  EXPECT_EQ(sampler.peak(), 0);
}

}  // namespace
}  // namespace tavorin::dml
