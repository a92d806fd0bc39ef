// AsyncMutex: a lock that tasks wait for without holding up a thread.
//
// Waiters are served in arrival order; unlock() hands the lock straight to
// the next waiter, whose task resumes on its own executor. A waiting lock()
// honours cancellation (for instance when it loses a race against a timer):
// it leaves the queue and throws asio::error::operation_aborted.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "runtime/blocking_pool.h"

namespace tavorin::runtime {

class AsyncMutex {
 public:
  // Holds the lock until destroyed or moved from.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return mutex_ != nullptr; }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the lock is ours.
  asio::awaitable<void> lock();
  // Takes the lock if it is free; never waits.
  bool try_lock();
  // Releases the lock, handing it to the next waiter if there is one.
  void unlock();

  // lock() and try_lock() with a guard that unlocks.
  asio::awaitable<Guard> scoped_lock() {
    co_await lock();
    co_return Guard(this);
  }
  Guard try_scoped_lock() { return try_lock() ? Guard(this) : Guard(); }

 private:
  struct Waiter {
    // Resumes the waiting task with the outcome; called once, never under mutex_.
    BlockingJob resume_ok;
    BlockingJob resume_aborted;
    bool done = false;
  };
  using WaiterList = std::list<std::shared_ptr<Waiter>>;

  template <class Handler>
  void enqueue(Handler handler, asio::any_io_executor fallback);
  void abandon(const std::shared_ptr<Waiter>& waiter);

  std::mutex mutex_;
  bool locked_ = false;
  WaiterList waiters_;
};

template <class Handler>
void AsyncMutex::enqueue(Handler handler, asio::any_io_executor fallback) {
  auto resume_on = asio::get_associated_executor(handler, fallback);
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto shared = std::make_shared<Handler>(std::move(handler));
  auto waiter = std::make_shared<Waiter>();
  waiter->resume_ok = BlockingJob([resume_on, shared] {
    asio::post(resume_on, [shared] { (*shared)(std::error_code()); });
  });
  waiter->resume_aborted = BlockingJob([resume_on, shared] {
    asio::post(resume_on, [shared] { (*shared)(asio::error::operation_aborted); });
  });
  {
    std::unique_lock lock(mutex_);
    if (!locked_) {
      locked_ = true;
      waiter->done = true;
      lock.unlock();
      waiter->resume_ok();
      return;
    }
    waiters_.push_back(waiter);
  }
  if (slot.is_connected()) {
    std::weak_ptr<Waiter> weak = waiter;
    slot.assign([this, weak](asio::cancellation_type) {
      if (auto w = weak.lock()) abandon(w);
    });
  }
}

// The initiation captures only `this`: GCC 12 may destroy temporaries of a
// co_await expression twice, which is harmless only for trivial ones (a
// captured executor copy, such as a strand's, would be released twice). The
// handler of use_awaitable always carries the coroutine's executor.
inline asio::awaitable<void> AsyncMutex::lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [this](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        enqueue(std::move(handler), std::move(executor));
      },
      asio::use_awaitable);
}

}  // namespace tavorin::runtime
