// Loading a shared library at run time and finding its symbols, as the
// host's foreign-function layer does. One backend per platform:
// library_loader_posix.cpp (dlopen), library_loader_windows.cpp (LoadLibraryW).
#pragma once

#include <string>

namespace tavorin::testkit {

// Throws std::runtime_error with the system's message. Never unloaded.
void* load_library(const std::string& path);
// Null when the library has no such symbol.
void* find_symbol(void* library, const std::string& name);

}  // namespace tavorin::testkit
