// A memory budget for fuzz targets: besides crashing, a decoder can fail by
// holding far more memory than the bytes it was fed (a length prefix that
// makes it reserve 16 MiB up front). This header replaces the program's
// global operator new and delete with counting ones, so a target can measure
// the most heap its code held at once and fail when that exceeds a budget.
//
// Include it in exactly one source file of a fuzz target (it defines the
// replacement operators). Allocations of every thread count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "lib/fuzz/round_trip_check.h"

namespace tavorin::sync::fuzzing {
namespace heap {

// Each block carries its size in front of it, aligned like any allocation.
inline constexpr std::size_t kPrefix = alignof(std::max_align_t);

inline std::atomic<std::size_t> held{0};
inline std::atomic<std::size_t> peak{0};

inline void* take(std::size_t size) {
  void* block = std::malloc(size + kPrefix);
  if (block == nullptr) return nullptr;
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = held.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(block) + kPrefix;
}

inline void give(void* pointer) {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - kPrefix;
  held.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace heap

// Measures from its creation: the most heap held at once beyond what was
// held when it was made.
class HeapWatch {
 public:
  HeapWatch() : start_(heap::held.load()) { heap::peak.store(start_); }
  std::size_t peak_above_start() const {
    const std::size_t peak = heap::peak.load();
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  std::size_t start_;
};

// Fails the run when the watched code held more than `budget` bytes at once.
inline void check_heap_budget(const HeapWatch& watch, std::size_t budget, const char* what) {
  const std::size_t peak = watch.peak_above_start();
  if (peak > budget) {
    fail(what, "held " + std::to_string(peak) + " bytes at once, budget " + std::to_string(budget));
  }
}

}  // namespace tavorin::sync::fuzzing

void* operator new(std::size_t size) {
  if (void* block = tavorin::sync::fuzzing::heap::take(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return tavorin::sync::fuzzing::heap::take(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return tavorin::sync::fuzzing::heap::take(size);
}
void operator delete(void* pointer) noexcept { tavorin::sync::fuzzing::heap::give(pointer); }
void operator delete[](void* pointer) noexcept { tavorin::sync::fuzzing::heap::give(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { tavorin::sync::fuzzing::heap::give(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { tavorin::sync::fuzzing::heap::give(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { tavorin::sync::fuzzing::heap::give(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { tavorin::sync::fuzzing::heap::give(pointer); }
