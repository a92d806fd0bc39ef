/*
 * Opens the library and looks up its exports by name, gathering all missing ones into one message.
 */
#include <dlfcn.h>

#include <type_traits>

#include "stretcher_library.h"

namespace tavorin::stretch::jni_host {

bool loadStretcherLibrary(const std::string& path, StretcherLibrary& library, std::string& error) {
  // RTLD_NOW makes an unresolved symbol fail here, not at a later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    error = dlerror();
    return false;
  }
  bool found = true;
  auto bind = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
    // Needs `error` empty on entry: misses a and b leave "a, b".
    if (!function) error += std::string(error.empty() ? "" : ", ") + name, found = false;
  };
#include "stretcher_exports.inc"
  if (!found) error = "missing exports: " + error;
  return found;
}

}  // namespace tavorin::stretch::jni_host
