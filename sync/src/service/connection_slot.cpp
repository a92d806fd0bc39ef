/*
 * Lets many tunnels share one dial and its connection. Under the slot's lock, acquire() returns
 * the cached connection, joins the attempt in flight or starts one; the caller that started it
 * dials without the lock, updates the slot and then passes the result to those waiting.
 */
#include "service/connection_slot.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <variant>

namespace tavorin::service {

using namespace asio::experimental::awaitable_operators;

ConnectionSlot::ConnectionSlot(Clock::duration reuse_window, Clock::duration connect_limit)
    : reuse_window_(reuse_window), connect_limit_(connect_limit) {}

bool ConnectionSlot::reusable(Clock::time_point now) const {
  // The comparison is strict: with a 10 s window, a connection last used exactly 10 s ago is
  // dialled anew.
  return cached_ && !cached_->close_reason() && now - last_use_ < reuse_window_;
}

asio::awaitable<net::Result<net::Connection>> ConnectionSlot::acquire(const Dial& dial) {
  std::shared_ptr<ConnectionAttempt> attempt;
  bool dialling = false;
  {
    auto guard = co_await mutex_.scoped_lock();
    if (reusable(Clock::now())) {
      last_use_ = Clock::now();
      co_return *cached_;
    }
    if (!attempt_) {
      attempt_ = std::make_shared<ConnectionAttempt>();
      dialling = true;
    }
    attempt = attempt_;
  }
  if (!dialling) co_return co_await attempt->outcome();

  net::Result<net::Connection> dialled = net::Error("connecting to the service failed");
  try {
    dialled = co_await dial_within_limit(dial);
  } catch (...) {
    // Reported as the failure above; the waiters must hear of it either way.
  }
  {
    // The new connection is cached and the attempt cleared under one lock, so no tunnel sees
    // neither and starts a second dial. Waiters keep their own reference to the attempt.
    auto guard = co_await mutex_.scoped_lock();
    if (dialled.ok()) {
      cached_ = dialled.value();
      last_use_ = Clock::now();
    }
    attempt_.reset();
  }
  attempt->finish(dialled);
  co_return dialled;
}

asio::awaitable<void> ConnectionSlot::release(const net::Connection& used) {
  auto guard = co_await mutex_.scoped_lock();
  if (cached_ && *cached_ == used) last_use_ = Clock::now();
}

asio::awaitable<net::Result<net::Connection>> ConnectionSlot::dial_within_limit(const Dial& dial) {
  asio::steady_timer limit(co_await asio::this_coro::executor, connect_limit_);
  std::error_code ignored;
  // The first to complete cancels the other. A dial that returns an error has completed too, so
  // its own error is reported and not the timeout text.
  auto raced = co_await (dial() || limit.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
  if (auto* done = std::get_if<0>(&raced)) co_return std::move(*done);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(connect_limit_).count();
  // A limit of 30000 ms reads "30 s", one of 1500 ms reads "1500 ms".
  std::string limit_text = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  co_return net::Error("connecting to the service took longer than " + limit_text);
}

}  // namespace tavorin::service
