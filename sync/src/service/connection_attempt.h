// ConnectionAttempt: one dial to a service in flight, whose outcome every
// tunnel that arrives meanwhile shares. Without it each waiting tunnel would
// dial again after the one before it failed, so the n-th local connection to
// an unreachable service would wait n connect limits instead of one.
//
// Thread-safe: finish() and outcome() may be called from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "net/connection.h"
#include "net/error.h"

namespace tavorin::service {

class ConnectionAttempt {
 public:
  // Once only: the dial's result, handed to every waiter.
  void finish(net::Result<net::Connection> outcome);
  // Waits for the outcome (at once if it is known) and resumes on the
  // caller's executor.
  asio::awaitable<net::Result<net::Connection>> outcome();

 private:
  std::mutex mutex_;
  std::optional<net::Result<net::Connection>> outcome_;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace tavorin::service
