/*
 * Pairs each stored continuation with one wake-up or cancel, whichever thread comes first. Each of
 * wake, park and cancel settles the state under the mutex, moves the continuation to answer into a
 * local, and calls it once the lock is gone. A wake-up that finds nothing stored is kept as Woken,
 * and the next park uses it up, so progress made between a poll and its park is not lost.
 * Cancelled is final: no method leaves it, and each later park is answered at once.
 */
#include "binding/future_waker.h"

#include <utility>

namespace tavorin::binding {

// Answers the stored continuation, or leaves a mark for the next park. Wake-ups are not counted:
// three in a row from Empty give one Woken state, and so one POLL_AGAIN.
void FutureWaker::wake() {
  Continuation to_call;
  {
    std::lock_guard lock(mutex_);
    switch (state_) {
      case State::Waiting:
        // Taking the continuation out and going back to Empty under one lock means that two
        // threads waking at once can't both answer it; the second finds Empty and records Woken.
        to_call = std::exchange(stored_, {});
        state_ = State::Empty;
        break;
      case State::Empty:
        // Without this mark, a wake-up that arrives after the poll found the call pending but
        // before park stores the callback would be lost, and the host could wait forever.
        state_ = State::Woken;
        return;
      case State::Woken:
      // A cancel outlasts later wake-ups: going to Woken here would let the next park be told to
      // poll again instead of being answered POLL_READY.
      case State::Cancelled:
        return;
    }
  }
  // The callback may poll again on this same thread and come back into park. The mutex is not
  // recursive, so the call has to wait until the block above has released it.
  to_call(TAVORIN_POLL_AGAIN);
}

// Either stores the new continuation and returns, or leaves the switch with exactly one
// continuation to answer: the new one after a wake-up or cancel, the older one when it is
// replaced.
void FutureWaker::park(TavorinContinuationCallback callback, uint64_t callback_data) {
  const Continuation fresh{callback, callback_data};
  Continuation to_call;
  // Holds for the Woken and Waiting cases; only the Cancelled case changes it.
  int8_t code = TAVORIN_POLL_AGAIN;
  {
    std::lock_guard lock(mutex_);
    switch (state_) {
      case State::Empty:
        stored_ = fresh;
        state_ = State::Waiting;
        return;
      case State::Woken:
        // The pending wake-up is used up here. The new callback is answered without being stored,
        // so the host polls again and the park after that one can wait.
        state_ = State::Empty;
        to_call = fresh;
        break;
      case State::Cancelled:
        to_call = fresh;
        // The state stays Cancelled and nothing is stored, as no later wake would answer it. READY
        // sends the host on to finish the call instead of polling in a loop.
        code = TAVORIN_POLL_READY;
        break;
      case State::Waiting:
        // The state stays Waiting, now for the new continuation. The older one must still be
        // answered, or whoever waits on it would hang.
        to_call = std::exchange(stored_, fresh);
        break;
    }
  }
  to_call(code);
}

// May be called more than once: a second cancel finds no stored continuation, so to_call keeps its
// null callback and calling it does nothing. A pending Woken mark is dropped, since Cancelled
// already answers the next park at once.
void FutureWaker::cancel() {
  Continuation to_call;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Waiting) to_call = std::exchange(stored_, {});
    state_ = State::Cancelled;
  }
  to_call(TAVORIN_POLL_READY);
}

bool FutureWaker::cancelled() const { return state() == State::Cancelled; }

// A snapshot: another thread may change the state as soon as the lock is released. Only Cancelled,
// once seen, can be relied on to last.
FutureWaker::State FutureWaker::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace tavorin::binding
