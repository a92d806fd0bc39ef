/*
 * Moves the frames of serve over byte streams. Reads go through one loop that gathers short reads
 * into whole fields, and each response is written as header, payload and flush, so a host waiting
 * on the pipe is not left with a partly buffered frame.
 */
#include "frames.h"

#include <algorithm>
#include <cstring>

namespace tavorin::dml {
namespace {

void write_header(ByteSink& out, int32_t status, int64_t length, int64_t current, int64_t peak) {
  // Fields are copied to packed offsets because a struct would usually be padded after the 4-byte
  // status and no longer match the 28-byte header.
  unsigned char header[kResponseHeaderSize];
  std::memcpy(header, &status, 4);
  std::memcpy(header + 4, &length, 8);
  std::memcpy(header + 12, &current, 8);
  std::memcpy(header + 20, &peak, 8);
  out.write(header, sizeof header);
}

}  // namespace

bool read_exact(ByteSource& in, void* data, size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    const size_t got = in.read(bytes + done, size - done);
    if (got == 0) return false;
    done += got;
  }
  return true;
}

std::optional<int64_t> read_request_count(ByteSource& in) {
  int64_t count = 0;
  if (!read_exact(in, &count, sizeof count)) return std::nullopt;
  return count;
}

bool skip_floats(ByteSource& in, int64_t count) {
  constexpr int64_t kChunkFloats = 16 * 1024;
  float chunk[kChunkFloats];
  for (int64_t left = count; left > 0;) {
    // A count of 40000 is read as 16384, 16384 and 7232 floats.
    const int64_t now = std::min(left, kChunkFloats);
    if (!read_exact(in, chunk, static_cast<size_t>(now) * sizeof(float))) return false;
    left -= now;
  }
  return true;
}

void write_success_frame(ByteSink& out, int64_t current_usage, int64_t peak_usage, std::span<const float> output) {
  write_header(out, kFrameSuccess, static_cast<int64_t>(output.size()), current_usage, peak_usage);
  out.write(output.data(), output.size_bytes());
  out.flush();
}

void write_failure_frame(ByteSink& out, std::string_view message) {
  write_header(out, kFrameFailure, static_cast<int64_t>(message.size()), 0, 0);
  out.write(message.data(), message.size());
  out.flush();
}

}  // namespace tavorin::dml
