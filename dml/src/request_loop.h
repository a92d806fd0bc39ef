#pragma once
// The request loop of `serve`: one response frame per request frame, in
// order, until the input ends.
#include <cstdint>
#include <functional>
#include <span>

#include "byte_stream.h"

namespace tavorin::dml {

struct MemoryFigures {
  int64_t current = -1;  // -1 when unknown
  int64_t peak = 0;
};

// What the loop serves: requests of exactly `input.size()` floats are read
// into `input`, `run` is called (a thrown std::exception becomes a failure
// frame with its message) and `output` is sent with the figures from
// `memory`, which are taken after the run.
struct RequestTarget {
  std::span<float> input;
  std::span<const float> output;
  std::function<void()> run;
  std::function<MemoryFigures()> memory;
};

// Returns at end of input, including an end in the middle of a frame (that
// request gets no response).
void serve_requests(ByteSource& in, ByteSink& out, const RequestTarget& target);

}  // namespace tavorin::dml
