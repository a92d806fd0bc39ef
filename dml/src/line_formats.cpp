/*
 * Builds each output line as one string with its closing line feed. Numbers and booleans go
 * through a printf-style helper with a fixed buffer, while names and messages are escaped and
 * joined on separately. Key order is simply the order in the patterns, so changing a pattern
 * changes what the host reads.
 */
#include "line_formats.h"

#include <cstdio>

#include "text.h"

namespace tavorin::dml {
namespace {

// The words go in through %s without quotes, which makes them JSON booleans rather than strings.
const char* json_bool(bool value) { return value ? "true" : "false"; }

// Formats the numeric parts of a line; text parts are appended by callers so
// that their length is not limited.
template <class... Args>
std::string format(const char* pattern, Args... args) {
  char buffer[256];
  const int n = std::snprintf(buffer, sizeof buffer, pattern, args...);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

std::string adapter_line(uint32_t index, const gpu::AdapterDescription& adapter, int64_t budget, bool d3d12) {
  // The name's opening quote ends the first pattern and its closing quote starts the second. The
  // casts give each argument exactly the type its conversion expects, since int64_t need not be
  // long long.
  return format("{\"index\":%u,\"name\":\"", static_cast<unsigned>(index)) + escape_json_text(adapter.name) +
         format("\",\"vendor\":%u,\"device\":%u,\"dedicated\":%llu,\"shared\":%llu,\"budget\":%lld,"
                "\"software\":%s,\"d3d12\":%s}\n",
                static_cast<unsigned>(adapter.vendor), static_cast<unsigned>(adapter.device),
                static_cast<unsigned long long>(adapter.dedicated), static_cast<unsigned long long>(adapter.shared),
                static_cast<long long>(budget), json_bool(adapter.software), json_bool(d3d12));
}

std::string ready_line(std::string_view adapter_name, double load_seconds, int64_t input_count,
                       int64_t output_count, int64_t vram) {
  // %.2f rounds the load time, so 3.14159 s is written as 3.14.
  return "{\"ready\":true,\"adapter\":\"" + escape_json_text(adapter_name) +
         format("\",\"load_s\":%.2f,\"input\":%lld,\"output\":%lld,\"vram\":%lld}\n", load_seconds,
                static_cast<long long>(input_count), static_cast<long long>(output_count),
                static_cast<long long>(vram));
}

std::string held_line(int64_t held_mib, int64_t vram) {
  return format("{\"held_mib\":%lld,\"vram\":%lld}\n", static_cast<long long>(held_mib),
                static_cast<long long>(vram));
}

std::string error_line(std::string_view message) { return "{\"error\":\"" + escape_json_text(message) + "\"}\n"; }

}  // namespace tavorin::dml
