// The memory of the last frame a thread read or wrote, kept for its next
// one: a steady exchange of large frames (a catalog answer is a few hundred
// KiB) then reuses pages that are already in place, where the allocator
// would map them, fault them in and give them back for every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavorin::sync {

// The most a thread keeps of each kind; larger frames get and give back
// their own memory.
inline constexpr std::size_t kMaxSpareFrameBytes = 1 << 20;

// Memory for a frame body that the stream fills: `capacity` bytes.
struct FrameBytes {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t capacity = 0;
};

// This thread's spare body memory (none when it has none), and memory that
// a reader is done with.
FrameBytes take_spare_body_memory();
void keep_spare_body_memory(FrameBytes memory);

// This thread's spare text for writing a frame into, empty (its capacity
// kept), and a text that has been sent.
std::string take_spare_frame_text();
void keep_spare_frame_text(std::string text);

}  // namespace tavorin::sync
