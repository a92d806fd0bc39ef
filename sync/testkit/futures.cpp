/*
 * Records continuation callbacks that may arrive on other threads, and drives a library future to
 * readiness by polling it again after each wake-up.
 */
#include "testkit/futures.h"

namespace tavorin::testkit {

void Continuations::callback(uint64_t data, int8_t code) {
  auto* self = reinterpret_cast<Continuations*>(data);
  // Notify under the lock: a waiter may destroy this object as soon as it
  // sees the call.
  std::lock_guard lock(self->mutex_);
  self->calls_.push_back({code, std::this_thread::get_id()});
  self->changed_.notify_all();
}

std::vector<Continuations::Call> Continuations::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool Continuations::wait_for(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts calls already recorded, so a callback that ran before the wait began is not missed.
  auto arrived = [&] { return calls_.size() >= n; };
  if (timeout == kNoLimit) {
    changed_.wait(lock, arrived);
    return true;
  }
  return changed_.wait_for(lock, timeout, arrived);
}

// The limit applies to each poll, not the total: with 100 ms, two wake-ups after 80 ms each still
// lead to a third poll.
bool poll_until_ready(const SyncLibrary& library, const std::string& family, uint64_t future,
                      std::chrono::milliseconds limit) {
  auto poll = library.fn<void(uint64_t, TavorinContinuationCallback, uint64_t)>("ffi_tavorin_sync_future_poll_" + family);
  for (;;) {
    Continuations one;
    poll(future, &Continuations::callback, one.data());
    if (!one.wait_for(1, limit)) return false;
    if (one.last() == TAVORIN_POLL_READY) return true;
  }
}

}  // namespace tavorin::testkit
