// UTF-16 strings as the host passes them.
#pragma once

#include <string>
#include <string_view>

#include "tavorin_media.h"

namespace tavorin::media {

// The NUL-terminated string at `text`; callers check for null first.
std::u16string_view host_string(const tm_char16* text);

// UTF-8 for platforms that want it. An unpaired surrogate and a noncharacter
// (U+FDD0 to U+FDEF, U+FFFE, U+FFFF, U+1FFFE, U+1FFFF, ... U+10FFFF) become
// U+FFFD: the session bus refuses a string holding either.
std::string to_utf8(std::u16string_view text);

}  // namespace tavorin::media
