// The asynchronous-call protocol from the host's side: continuation
// callbacks recorded, and futures polled until ready, completed and freed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "tavorin_sync/tavorin_sync_async.h"
#include "testkit/sync_library.h"

namespace tavorin::testkit {

// A wait without a limit: for hosts that wait as long as the work takes.
inline constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();

// Records every continuation it receives: pass &continuations.callback as the
// callback and data() as its data.
class Continuations {
 public:
  struct Call {
    int8_t code;
    std::thread::id thread;
  };

  static void callback(uint64_t data, int8_t code);
  uint64_t data() { return reinterpret_cast<uint64_t>(this); }

  std::vector<Call> calls() const;
  size_t count() const { return calls().size(); }
  // Waits until at least `n` calls arrived; false after `timeout` (never
  // with kNoLimit).
  bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int8_t last() const { return calls().back().code; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
};

// Polls `future` of `family` ("u64", "buffer", ...) until a continuation says
// ready, polling again after each POLL_AGAIN; false when one does not come
// within `limit`.
bool poll_until_ready(const SyncLibrary& library, const std::string& family, uint64_t future,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

// Polls to ready, completes and frees `future`: its value, with the call's
// status in `status`. A continuation that does not come within `limit`
// throws std::runtime_error.
template <class C>
C complete_future(const SyncLibrary& library, const std::string& family, uint64_t future,
                  TavorinCallStatus& status, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  if (!poll_until_ready(library, family, future, limit)) throw std::runtime_error("a future that never became ready");
  status = fresh_status();
  auto finish = library.fn<C(uint64_t, TavorinCallStatus*)>("ffi_tavorin_sync_future_complete_" + family);
  auto release = library.fn<void(uint64_t)>("ffi_tavorin_sync_future_free_" + family);
  if constexpr (std::is_void_v<C>) {
    finish(future, &status);
    release(future);
  } else {
    C value = finish(future, &status);
    release(future);
    return value;
  }
}

// The same, throwing SyncCallError for a failed call.
template <class C>
C complete_future(const SyncLibrary& library, const std::string& family, uint64_t future,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  TavorinCallStatus status;
  if constexpr (std::is_void_v<C>) {
    complete_future<C>(library, family, future, status, limit);
    library.check(status);
  } else {
    C value = complete_future<C>(library, family, future, status, limit);
    library.check(status);
    return value;
  }
}

}  // namespace tavorin::testkit
