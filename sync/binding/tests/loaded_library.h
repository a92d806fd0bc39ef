// The built tavorin_sync, loaded with dlopen as the host's bindings load it.
// Test files resolve exports by name and call them through C function
// pointers only; nothing of the library's internals is linked in.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavorin_sync/tavorin_sync.h"

namespace tavorin::testing {

class LoadedLibrary {
 public:
  // The one instance of the process, loaded on first use.
  static LoadedLibrary& get() {
    static LoadedLibrary library(TAVORIN_SYNC_LIBRARY);
    return library;
  }

  void* symbol(const char* name) const { return dlsym(handle_, name); }

  // An exported function; fails the test when it is missing.
  template <class Signature>
  Signature* fn(const char* name) const {
    void* found = symbol(name);
    EXPECT_NE(found, nullptr) << "missing export " << name;
    return reinterpret_cast<Signature*>(found);
  }

 private:
  explicit LoadedLibrary(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
  }
  void* handle_;
};

using Bytes = std::vector<uint8_t>;

// A status as the host prepares it before every call.
inline TavorinCallStatus fresh_status() { return TavorinCallStatus{TAVORIN_STATUS_OK, {0, 0, nullptr}}; }

// Buffer helpers through the library's own exports.
inline TavorinSyncBuffer host_buffer(const Bytes& bytes) {
  auto from_bytes = LoadedLibrary::get().fn<TavorinSyncBuffer(TavorinHostBytes, TavorinCallStatus*)>(
      "ffi_tavorin_sync_buffer_from_bytes");
  TavorinCallStatus status = fresh_status();
  TavorinSyncBuffer buffer = from_bytes({static_cast<int32_t>(bytes.size()), bytes.data()}, &status);
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  return buffer;
}

inline TavorinSyncBuffer host_buffer(std::string_view text) { return host_buffer(Bytes(text.begin(), text.end())); }

// Copies a buffer the host owns and frees it with the library's free export.
inline Bytes consume(TavorinSyncBuffer buffer) {
  auto free_fn = LoadedLibrary::get().fn<void(TavorinSyncBuffer, TavorinCallStatus*)>("ffi_tavorin_sync_buffer_free");
  Bytes bytes(buffer.data, buffer.data + buffer.length);
  TavorinCallStatus status = fresh_status();
  free_fn(buffer, &status);
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  return bytes;
}

inline std::string consume_text(TavorinSyncBuffer buffer) {
  Bytes bytes = consume(buffer);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace tavorin::testing
