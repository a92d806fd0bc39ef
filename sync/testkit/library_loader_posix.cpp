#include <dlfcn.h>

#include <stdexcept>

#include "testkit/library_loader.h"

namespace tavorin::testkit {

void* load_library(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw std::runtime_error(std::string("cannot load the sync library: ") + dlerror());
  return handle;
}

void* find_symbol(void* library, const std::string& name) { return dlsym(library, name.c_str()); }

}  // namespace tavorin::testkit
