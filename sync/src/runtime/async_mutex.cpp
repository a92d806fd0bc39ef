/*
 * Grants the lock, hands it over and withdraws waiters; mutex_ guards the flag and the queue, and
 * waiters are resumed only after it is released.
 */
#include "runtime/async_mutex.h"

#include <algorithm>

namespace tavorin::runtime {

bool AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes directly: locked_ stays true.
    next = std::move(waiters_.front());
    waiters_.pop_front();
    // Set under mutex_, so a cancellation arriving later returns early in abandon() and the waiter
    // is resumed only once.
    next->done = true;
  }
  next->resume_ok();
}

void AsyncMutex::abandon(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (waiter->done) return;  // already handed the lock
    waiter->done = true;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
  }
  waiter->resume_aborted();
}

}  // namespace tavorin::runtime
