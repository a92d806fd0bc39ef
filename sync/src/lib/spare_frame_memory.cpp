/*
 * Each thread holds one body buffer and one text; taking moves it out and leaves the slot empty,
 * so a second take before the next keep gets nothing to reuse.
 */
#include "lib/spare_frame_memory.h"

#include <utility>

namespace tavorin::sync {
namespace {

thread_local FrameBytes spare_body;
thread_local std::string spare_text;

}  // namespace

FrameBytes take_spare_body_memory() { return std::exchange(spare_body, FrameBytes{}); }

void keep_spare_body_memory(FrameBytes memory) {
  // The larger buffer wins: with 200 KiB held, 300 KiB replaces it, while 100 KiB or 2 MiB is
  // freed.
  if (memory.capacity <= kMaxSpareFrameBytes && memory.capacity > spare_body.capacity) spare_body = std::move(memory);
}

std::string take_spare_frame_text() {
  std::string text = std::exchange(spare_text, std::string());
  text.clear();
  return text;
}

void keep_spare_frame_text(std::string text) {
  if (text.capacity() <= kMaxSpareFrameBytes && text.capacity() > spare_text.capacity()) spare_text = std::move(text);
}

}  // namespace tavorin::sync
