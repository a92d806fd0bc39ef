// How the bridge tells a thumbnail's kind.
#pragma once

#include <string_view>

namespace tavorin::media {

// True when `thumbnail` begins with "http://" or "https://", compared code
// unit by code unit (so "HTTPS://..." is not a web address but a file path).
bool is_web_address(std::u16string_view thumbnail);

}  // namespace tavorin::media
