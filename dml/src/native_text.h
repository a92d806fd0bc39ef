#pragma once
// Text as the operating system hands it to a program: command-line arguments
// and file paths. Windows uses UTF-16 (wchar_t), Linux bytes (char). Paths are
// passed on to the model runtime in this form, never converted.
#include <string>
#include <string_view>

namespace tavorin::dml {

#ifdef _WIN32
using NativeChar = wchar_t;
#else
using NativeChar = char;
#endif
using NativeString = std::basic_string<NativeChar>;
using NativeStringView = std::basic_string_view<NativeChar>;

// True when `text` is exactly the ASCII literal `word`: case-sensitive, over
// the whole string.
bool native_equals(NativeStringView text, std::string_view word);

}  // namespace tavorin::dml
