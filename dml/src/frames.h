#pragma once
// The binary frames of `serve`, in the machine's native (little-endian) order.
//   request:  int64 count, then count float32 values
//   response: int32 status, int64 length, int64 current, int64 peak, payload
// A success response (status 0) carries the output count, the memory figures
// and the output floats; a failure (status 1) carries the message length,
// zeros, and the message bytes (not terminated, not escaped).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "byte_stream.h"

namespace tavorin::dml {

inline constexpr size_t kResponseHeaderSize = 28;
inline constexpr int32_t kFrameSuccess = 0;
inline constexpr int32_t kFrameFailure = 1;

// Reads exactly `size` bytes; false when the input ends first.
bool read_exact(ByteSource& in, void* data, size_t size);

// The count of a request header; nullopt when fewer than 8 bytes arrive.
std::optional<int64_t> read_request_count(ByteSource& in);

// Reads and discards `count` floats (nothing for count <= 0) through a small
// fixed buffer, so any count is safe; false when the input ends first.
bool skip_floats(ByteSource& in, int64_t count);

void write_success_frame(ByteSink& out, int64_t current_usage, int64_t peak_usage, std::span<const float> output);
void write_failure_frame(ByteSink& out, std::string_view message);

}  // namespace tavorin::dml
