#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <stdexcept>
#include <string>

#include "testkit/library_loader.h"

namespace tavorin::testkit {
namespace {

std::wstring wide(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0 && !utf8.empty()) throw std::runtime_error("a library path that is not UTF-8");
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace

void* load_library(const std::string& path) {
  HMODULE module = LoadLibraryW(wide(path).c_str());
  if (module == nullptr)
    throw std::runtime_error("cannot load the sync library " + path + ": error " + std::to_string(GetLastError()));
  return module;
}

void* find_symbol(void* library, const std::string& name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name.c_str()));
}

}  // namespace tavorin::testkit
