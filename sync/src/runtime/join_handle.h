// Spawning tasks on the runtime, and the join handle that reports how a task
// ended.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/resumption.h"
#include "runtime/runtime.h"

namespace tavorin::runtime {

// How a task that ended by an exception is reported: "a background task
// failed: " and the exception's text.
class TaskFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a task's fault (the exception's what(), or a fixed text for a
// thrown non-exception).
std::string describe_task_fault(std::exception_ptr fault);

namespace detail {

template <class T>
class TaskState {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  void finish(std::variant<std::monostate, Value, std::exception_ptr> outcome) {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mutex_);
      outcome_ = std::move(outcome);
      waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) waiter();
  }

  bool finished() const {
    std::lock_guard lock(mutex_);
    return outcome_.index() != 0;
  }

  // Runs `fn` now if finished, else when finished; never under the lock.
  void on_finish(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      if (outcome_.index() == 0) {
        waiters_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  T take() {
    std::lock_guard lock(mutex_);
    if (auto* fault = std::get_if<2>(&outcome_)) {
      throw TaskFailed(describe_task_fault(*fault));
    }
    if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(outcome_));
  }

 private:
  mutable std::mutex mutex_;
  std::variant<std::monostate, Value, std::exception_ptr> outcome_;
  std::vector<std::function<void()>> waiters_;
};

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> task, std::shared_ptr<TaskState<T>> state) {
  std::variant<std::monostate, typename TaskState<T>::Value, std::exception_ptr> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome.template emplace<1>();
    } else {
      outcome.template emplace<1>(co_await std::move(task));
    }
  } catch (...) {
    outcome.template emplace<2>(std::current_exception());
  }
  state->finish(std::move(outcome));
}

}  // namespace detail

// A handle to a task started by spawn(). Dropping it detaches the task, which
// runs to its end regardless. Copies share the same task.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool finished() const { return state_->finished(); }

  // Calls `fn` once the task has ended: at once on this thread if it has
  // already, else on the runtime thread that ends it.
  void on_finish(std::function<void()> fn) const { state_->on_finish(std::move(fn)); }

  // After the task has ended: its value, or TaskFailed with its fault's text.
  // Takes the value, so call it once.
  T take() const { return state_->take(); }

  // Waits for the task's end, then take(). The waiting counts as work of the
  // awaiting executor until the runtime thread that ends the task is done
  // with it, so a caller may destroy its own io_context once run() returns.
  asio::awaitable<T> join() const {
    auto fallback = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          using Waiting = Resumption<decltype(handler), decltype(fallback)>;
          auto resumption = std::make_shared<Waiting>(std::move(handler), fallback);
          state_->on_finish([resumption] { resumption->resume(); });
        },
        asio::use_awaitable);
    co_return take();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on the runtime's workers. Throws RuntimeUnavailable if the
// runtime cannot be built.
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  asio::co_spawn(Runtime::get().executor(), detail::run_task<T>(std::move(task), state), asio::detached);
  return JoinHandle<T>(std::move(state));
}

// Starts `task` with nobody waiting for it; a fault is dropped.
void spawn_detached(asio::awaitable<void> task);

}  // namespace tavorin::runtime
