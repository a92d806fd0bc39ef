// FutureWaker: the waiting state of one future, shared between the host's
// calls and the background task that wakes it.
//
// States: Empty (nothing stored, no wake-up pending), Woken (a wake-up came
// while nothing was stored), Cancelled, Waiting (one continuation stored).
// Every continuation is invoked after the lock is released, exactly once.
#pragma once

#include <cstdint>
#include <mutex>

#include "tavorin_sync/tavorin_sync_async.h"

namespace tavorin::binding {

class FutureWaker {
 public:
  enum class State { Empty, Woken, Cancelled, Waiting };

  // From any thread that made progress for the call.
  void wake();
  // Poll found the call pending: store `callback`, or answer it at once if a
  // wake-up or a cancel is already there. A callback stored earlier is
  // answered POLL_AGAIN.
  void park(TavorinContinuationCallback callback, uint64_t callback_data);
  // Stops the waiting for good; a stored callback is answered POLL_READY.
  void cancel();

  bool cancelled() const;
  State state() const;

 private:
  struct Continuation {
    TavorinContinuationCallback callback = nullptr;
    uint64_t data = 0;
    void operator()(int8_t code) const {
      if (callback) callback(data, code);
    }
  };

  mutable std::mutex mutex_;
  State state_ = State::Empty;
  Continuation stored_;
};

}  // namespace tavorin::binding
