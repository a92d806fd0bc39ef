#pragma once
// Samples a memory figure on a thread of its own every 20 ms and keeps the
// largest value seen. Used by `serve` for the peak local video-memory usage.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace tavorin::dml {

class MemorySampler {
 public:
  static constexpr std::chrono::milliseconds kPeriod{20};

  // Starts sampling at once, with the peak at 0. `query` runs on the
  // sampler's thread and must stay valid until stop(); -1 means unknown.
  // Throws std::system_error when the thread cannot start.
  explicit MemorySampler(std::function<int64_t()> query);
  ~MemorySampler() { stop(); }
  MemorySampler(const MemorySampler&) = delete;
  MemorySampler& operator=(const MemorySampler&) = delete;

  // The largest sample so far; any thread.
  int64_t peak() const { return peak_.load(); }

  // Ends sampling (within about one period) and joins the thread. Idempotent.
  void stop();

 private:
  void sample_until_stopped();
  void raise_peak(int64_t value);

  std::function<int64_t()> query_;
  std::atomic<bool> running_{true};
  std::atomic<int64_t> peak_{0};
  std::thread thread_;
};

}  // namespace tavorin::dml
