/*
 * Keeps live engines in a table of slots that can be read without a lock. add() and remove()
 * change it under `changes`, while find() reads only atomics: the chunk pointer, the slot's
 * generation, then its engine. A removed engine's slot goes to `freeSlots` with its generation
 * advanced, and add() prefers such a slot to a new one, so an index comes back under a different
 * handle.
 */
#include "engine_handles.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace tavorin::stretch::engine_handles {
namespace {

constexpr std::uint32_t kChunkSlots = 1024;
constexpr std::uint32_t kChunks = 1024;

struct Slot {
  std::atomic<std::uint32_t> generation{0};
  std::atomic<StretchEngine*> engine{nullptr};
};

std::atomic<Slot*> chunks[kChunks];
std::mutex changes;
std::vector<std::uint32_t> freeSlots;  // guarded by `changes`
std::uint32_t slotsInUse = 0;          // slots handed out so far, guarded by `changes`

// Index 2500 is slot 452 of chunk 2. The acquire pairs with the release in add(), so whoever sees
// a chunk also sees its slots initialised.
Slot* slotOf(std::uint32_t index) {
  Slot* chunk = chunks[index / kChunkSlots].load(std::memory_order_acquire);
  return chunk ? chunk + index % kChunkSlots : nullptr;
}

// The slot a handle points at, or nullptr when it is out of the table's range.
Slot* slotOf(std::int64_t handle, std::uint32_t& generation) {
  const auto bits = static_cast<std::uint64_t>(handle);
  const auto number = static_cast<std::uint32_t>(bits & 0xffffffffu);
  generation = static_cast<std::uint32_t>(bits >> 32);
  if (number == 0 || number > kChunks * kChunkSlots) return nullptr;
  return slotOf(number - 1);
}

// Index 0 gives 1 in generation 0 and 4294967297 in generation 1.
std::int64_t handleOf(std::uint32_t index, std::uint32_t generation) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(generation) << 32) | (index + 1));
}

}  // namespace

std::int64_t add(std::unique_ptr<StretchEngine> engine) {
  std::lock_guard lock(changes);
  std::uint32_t index;
  if (!freeSlots.empty()) {
    index = freeSlots.back();
    freeSlots.pop_back();
  } else {
    // `engine` still owns the object here, so a full table destroys it on return.
    if (slotsInUse == kChunks * kChunkSlots) return 0;
    index = slotsInUse;
    // Everything that can fail to allocate happens before the table changes;
    // remove() then never allocates.
    freeSlots.reserve(index + 1);
    std::atomic<Slot*>& chunk = chunks[index / kChunkSlots];
    if (!chunk.load(std::memory_order_relaxed)) chunk.store(new Slot[kChunkSlots], std::memory_order_release);
    ++slotsInUse;
  }
  Slot* slot = slotOf(index);
  slot->engine.store(engine.release(), std::memory_order_release);
  return handleOf(index, slot->generation.load(std::memory_order_relaxed));
}

StretchEngine* find(std::int64_t handle) {
  std::uint32_t generation;
  Slot* slot = slotOf(handle, generation);
  if (!slot || slot->generation.load(std::memory_order_acquire) != generation) return nullptr;
  // Null for a slot not handed out yet, whose generation 0 an invented handle can match.
  return slot->engine.load(std::memory_order_acquire);
}

std::unique_ptr<StretchEngine> remove(std::int64_t handle) {
  std::lock_guard lock(changes);
  std::uint32_t generation;
  Slot* slot = slotOf(handle, generation);
  if (!slot || slot->generation.load(std::memory_order_relaxed) != generation) return nullptr;
  StretchEngine* engine = slot->engine.exchange(nullptr, std::memory_order_acq_rel);
  if (!engine) return nullptr;
  slot->generation.store(generation + 1, std::memory_order_release);
  const auto number = static_cast<std::uint32_t>(static_cast<std::uint64_t>(handle) & 0xffffffffu);
  // Fits the capacity add() reserved, as free slots never outnumber those handed out.
  freeSlots.push_back(number - 1);
  return std::unique_ptr<StretchEngine>(engine);
}

}  // namespace tavorin::stretch::engine_handles
