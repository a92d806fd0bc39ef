// run_blocking: do blocking work on the runtime's blocking pool and await its
// result from a task.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/resumption.h"
#include "runtime/runtime.h"

namespace tavorin::runtime {

namespace detail {

template <class R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr fault;

  template <class F>
  void run(F& f) {
    try {
      value.emplace(f());
    } catch (...) {
      fault = std::current_exception();
    }
  }
  R take() {
    if (fault) std::rethrow_exception(fault);
    return std::move(*value);
  }
};

template <>
struct BlockingOutcome<void> {
  std::exception_ptr fault;

  template <class F>
  void run(F& f) {
    try {
      f();
    } catch (...) {
      fault = std::current_exception();
    }
  }
  void take() {
    if (fault) std::rethrow_exception(fault);
  }
};

}  // namespace detail

// Runs `f()` on the blocking pool; the awaiting task resumes on its own
// executor with f's result, or with f's exception rethrown. `f` is moved to
// the pool thread and destroyed there. The pending resumption counts as work
// of the awaiting executor until the pool thread is done with it, so a
// caller that runs its own io_context may destroy it as soon as run()
// returns.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto fallback = co_await asio::this_coro::executor;
  detail::BlockingOutcome<R> outcome;  // lives in this frame until we resume
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        Runtime::get().blocking_pool().submit(BlockingJob(
            [f = std::move(f), &outcome, resumption = Resumption(std::move(handler), fallback)]() mutable {
              outcome.run(f);
              resumption.resume();
            }));
      },
      asio::use_awaitable);
  co_return outcome.take();
}

}  // namespace tavorin::runtime
