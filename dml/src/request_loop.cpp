/*
 * Answers float requests one at a time through the target's buffers, which are reused for each
 * request. A wrong count or a throwing run gives a failure frame, and the loop goes on with the
 * next request.
 */
#include "request_loop.h"

#include <exception>
#include <string>

#include "frames.h"

namespace tavorin::dml {
namespace {

std::string count_mismatch(int64_t expected, int64_t got) {
  return "expected " + std::to_string(expected) + " floats, got " + std::to_string(got);
}

}  // namespace

void serve_requests(ByteSource& in, ByteSink& out, const RequestTarget& target) {
  const auto expected = static_cast<int64_t>(target.input.size());
  while (const auto count = read_request_count(in)) {
    if (*count != expected) {
      // The refused floats still have to be consumed, or they would be read as the next request's
      // count.
      if (!skip_floats(in, *count)) return;
      write_failure_frame(out, count_mismatch(expected, *count));
      continue;
    }
    if (!read_exact(in, target.input.data(), target.input.size_bytes())) return;
    try {
      target.run();
    } catch (const std::exception& failure) {
      write_failure_frame(out, failure.what());
      continue;
    }
    const MemoryFigures memory = target.memory();
    write_success_frame(out, memory.current, memory.peak, target.output);
  }
}

}  // namespace tavorin::dml
