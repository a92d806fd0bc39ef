// Compact JSON writing for everything a device sends.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace tavorin::sync {

// Appends `value` to `out` as compact JSON (no whitespace), keys in the
// order they were inserted. A string that is not valid UTF-8 cannot be
// written: the result is Failed with the serializer's text, and `out` may
// hold a partial value.
Result<void> append_compact_json(const nlohmann::ordered_json& value, std::string& out);

// The same into a fresh string.
Result<std::string> to_compact_json(const nlohmann::ordered_json& value);

}  // namespace tavorin::sync
