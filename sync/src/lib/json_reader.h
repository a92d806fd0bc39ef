// Strict JSON reading for everything that arrives from another device.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace tavorin::sync {

// The deepest nesting of arrays and objects accepted. Our own messages nest
// four levels; the limit keeps a hostile frame from building a tree millions
// of levels deep.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses one complete JSON text. Unreadable, as Failed with a text that says
// why: a syntax error, invalid UTF-8, anything after the value, a key given
// twice in one object, nesting deeper than kMaxJsonDepth.
Result<nlohmann::json> parse_json_strictly(std::string_view text);

}  // namespace tavorin::sync
