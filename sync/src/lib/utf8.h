// UTF-8, strictly: no overlong forms, no surrogates, nothing above U+10FFFF,
// no truncated sequences. Every text the library hands to the host is valid
// UTF-8; texts that carry bytes from elsewhere (a peer's frame quoted in a
// JSON error, the system's error text) go through valid_utf8 first.
#pragma once

#include <string>
#include <string_view>

namespace tavorin::sync {

bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed sequence (each maximal part of one) replaced
// by U+FFFD; valid text comes back unchanged.
std::string valid_utf8(std::string text);

}  // namespace tavorin::sync
