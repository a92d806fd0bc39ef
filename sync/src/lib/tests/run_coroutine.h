// Runs a coroutine to completion on a test's own io_context.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace tavorin::sync::testing {

// Spawns `task` on `io` and runs `io` until it has no work left (the task and
// everything it started, on `io` or on the runtime's blocking pool, have
// finished), then returns the task's value. Running out of work rather than
// stopping early is what lets the caller destroy `io` right afterwards: no
// other thread can still be handing it a completion. An exception of the task
// comes out of this call. A task that never finishes fails the test after
// `limit` instead of hanging it.
template <class T>
T run_to_completion(asio::io_context& io, asio::awaitable<T> task,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<T> result;
  asio::co_spawn(
      io,
      [&result, task = std::move(task)]() mutable -> asio::awaitable<void> {
        result.emplace(co_await std::move(task));
      },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  io.restart();
  io.run_for(limit);
  if (!result) throw std::runtime_error("the coroutine did not finish in time");
  return std::move(*result);
}

}  // namespace tavorin::sync::testing
