// The shipped library for tests of the synchronous exports, and buffer
// helpers through its own buffer functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "async_host.h"

namespace tavorin::testing {

using Bytes = std::vector<uint8_t>;
using testkit::fresh_status;

inline const testkit::SyncLibrary& shipped() { return async_host::production(); }

inline TavorinSyncBuffer host_buffer(std::string_view bytes) { return shipped().buffer_from(bytes); }
inline TavorinSyncBuffer host_buffer(const Bytes& bytes) {
  return host_buffer(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
inline Bytes consume(TavorinSyncBuffer buffer) { return shipped().take(buffer); }
inline std::string consume_text(TavorinSyncBuffer buffer) { return shipped().take_string(buffer); }

}  // namespace tavorin::testing
