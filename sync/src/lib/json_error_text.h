// The readable part of a JSON library error.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavorin::sync {

// nlohmann's texts start with an identifier such as
// "[json.exception.parse_error.101] "; what follows is the sentence a person
// can read, and that is what our errors carry.
inline std::string readable_json_error(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// `text` as a JSON string literal, for naming keys and values in error texts.
inline std::string json_string_literal(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavorin::sync
