/*
 * Joins one producer to many waiting coroutines: finish() stores the result before it wakes
 * anyone, and outcome() either parks a wake-up or finds the result already there.
 */
#include "service/connection_attempt.h"

#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "runtime/resumption.h"

namespace tavorin::service {

void ConnectionAttempt::finish(net::Result<net::Connection> outcome) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    waiters.swap(waiters_);
  }
  // Called after mutex_ is released, because each woken caller locks it again to read the outcome.
  for (auto& wake : waiters) wake();
}

asio::awaitable<net::Result<net::Connection>> ConnectionAttempt::outcome() {
  auto fallback = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        using Waiting = runtime::Resumption<decltype(handler), decltype(fallback)>;
        auto resumption = std::make_shared<Waiting>(std::move(handler), fallback);
        {
          std::lock_guard lock(mutex_);
          // Checked and queued under one lock, so finish() cannot run in between and leave this
          // waiter parked.
          if (!outcome_) {
            waiters_.push_back([resumption] { resumption->resume(); });
            return;
          }
        }
        resumption->resume();
      },
      asio::use_awaitable);
  std::lock_guard lock(mutex_);
  co_return *outcome_;
}

}  // namespace tavorin::service
