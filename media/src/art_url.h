// Pictures as MPRIS clients want them: mpris:artUrl, a URL.
#pragma once

#include <string>
#include <string_view>

#include "hresult.h"

namespace tavorin::media {

// A web address is taken as it is once it has a host part and no spaces or
// control characters; otherwise E_INVALIDARG.
HResult art_url_from_web_address(std::string_view address, std::string& url);

// The file:// URL of an absolute path naming a readable regular file (the
// lookup a file picture gets on Windows), or why there is none:
// E_INVALIDARG for a relative path, ERROR_FILE_NOT_FOUND and the like.
HResult art_url_from_file(std::string_view path, std::string& url);

}  // namespace tavorin::media
