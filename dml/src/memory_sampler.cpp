/*
 * Polls the query on its own thread and keeps the peak; stop() clears the flag tested before each
 * sample, then joins.
 */
#include "memory_sampler.h"

namespace tavorin::dml {

MemorySampler::MemorySampler(std::function<int64_t()> query)
    : query_(std::move(query)), thread_([this] { sample_until_stopped(); }) {}

void MemorySampler::stop() {
  running_.exchange(false);
  if (thread_.joinable()) thread_.join();
}

void MemorySampler::sample_until_stopped() {
  while (running_.load()) {
    raise_peak(query_());
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kPeriod);
  }
}

void MemorySampler::raise_peak(int64_t value) {
  int64_t seen = peak_.load();
  // A failed exchange reloads `seen`, so the loop ends once the stored peak is at least `value`.
  while (value > seen && !peak_.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace tavorin::dml
