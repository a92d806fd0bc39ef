// A host for the asynchronous exports: loads a build of the sync library with
// dlopen, resolves exports by name, and records continuation callbacks.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavorin_sync/tavorin_sync_async.h"

namespace async_host {

class Library {
 public:
  explicit Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error(dlerror());
  }
  // Never closed: library threads live until the process ends.

  void* address(const std::string& name) const {
    void* symbol = dlsym(handle_, name.c_str());
    if (!symbol) throw std::runtime_error("missing export " + name);
    return symbol;
  }
  template <class F>
  F* fn(const std::string& name) const {
    return reinterpret_cast<F*>(address(name));
  }

 private:
  void* handle_;
};

// The shipped library, and the test build with extra operations.
inline const Library& production() {
  static const Library library(TAVORIN_SYNC_LIBRARY);
  return library;
}
inline const Library& test_build() {
  static const Library library(TAVORIN_SYNC_TESTING_LIBRARY);
  return library;
}

// Records every continuation it receives: pass &recorder as callback_data.
class Continuations {
 public:
  struct Call {
    int8_t code;
    std::thread::id thread;
  };

  static void callback(uint64_t data, int8_t code) {
    auto* self = reinterpret_cast<Continuations*>(data);
    // Notify under the lock: a waiter may destroy this object as soon as it
    // sees the call.
    std::lock_guard lock(self->mutex_);
    self->calls_.push_back({code, std::this_thread::get_id()});
    self->changed_.notify_all();
  }
  uint64_t data() { return reinterpret_cast<uint64_t>(this); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  size_t count() const { return calls().size(); }
  // Waits until at least `n` calls arrived; false after the timeout.
  bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  int8_t last() const { return calls().back().code; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
};

inline TavorinCallStatus clean_status() { return TavorinCallStatus{TAVORIN_STATUS_OK, {0, 0, nullptr}}; }

// Copies a library buffer's bytes and frees it through `library`.
inline std::string take_text(const Library& library, TavorinSyncBuffer buffer) {
  std::string text(reinterpret_cast<const char*>(buffer.data), buffer.length);
  TavorinCallStatus status = clean_status();
  library.fn<void(TavorinSyncBuffer, TavorinCallStatus*)>("ffi_tavorin_sync_buffer_free")(buffer, &status);
  return text;
}

inline TavorinSyncBuffer make_buffer(const Library& library, const std::string& bytes) {
  TavorinCallStatus status = clean_status();
  TavorinHostBytes view{static_cast<int32_t>(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data())};
  return library.fn<TavorinSyncBuffer(TavorinHostBytes, TavorinCallStatus*)>("ffi_tavorin_sync_buffer_from_bytes")(
      view, &status);
}

// Polls a future until POLL_READY, as a host would: after each POLL_AGAIN it
// polls again.
inline void poll_until_ready(const Library& library, const std::string& family, uint64_t future) {
  auto poll = library.fn<void(uint64_t, TavorinContinuationCallback, uint64_t)>("ffi_tavorin_sync_future_poll_" + family);
  for (;;) {
    Continuations one;
    poll(future, &Continuations::callback, one.data());
    ASSERT_TRUE(one.wait_for(1)) << "no continuation";
    if (one.last() == TAVORIN_POLL_READY) return;
  }
}

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace async_host
