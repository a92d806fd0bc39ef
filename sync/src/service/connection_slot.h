// ConnectionSlot: the one cached QUIC connection that every tunnel of a
// service shares, with the time it was last used.
//
// Tunnels serialise on the slot's lock only while they choose a connection;
// a dial runs outside it, with the tunnels that arrive meanwhile waiting for
// its outcome; copying runs without it, so many tunnels share one connection,
// each on its own stream. A connection that the slot gives up (closed, or idle
// for the whole reuse window) stays usable by the tunnels still on it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/async_mutex.h"
#include "service/connection_attempt.h"
#include "net/connection.h"
#include "net/error.h"

namespace tavorin::service {

class ConnectionSlot {
 public:
  using Clock = std::chrono::steady_clock;
  // Dials the service; cancellable (the slot races it against its limit).
  using Dial = std::function<asio::awaitable<net::Result<net::Connection>>()>;

  ConnectionSlot(Clock::duration reuse_window, Clock::duration connect_limit);

  // The cached connection if it is open and was last used less than the reuse
  // window ago (its last use becomes now); otherwise a new one from `dial`,
  // allowed at most the connect limit, which then replaces the cached one.
  // Tunnels that arrive while an attempt is in flight wait for it and share
  // its outcome: the new connection, or the same failure at the same moment
  // (not one more attempt each). A failed or timed-out attempt leaves the
  // slot as it was.
  asio::awaitable<net::Result<net::Connection>> acquire(const Dial& dial);

  // A tunnel on `used` has ended: its last use becomes now, if the slot still
  // holds that same connection.
  asio::awaitable<void> release(const net::Connection& used);

 private:
  bool reusable(Clock::time_point now) const;
  asio::awaitable<net::Result<net::Connection>> dial_within_limit(const Dial& dial);

  const Clock::duration reuse_window_;
  const Clock::duration connect_limit_;
  runtime::AsyncMutex mutex_;  // guards what follows, never across a dial
  std::optional<net::Connection> cached_;
  std::shared_ptr<ConnectionAttempt> attempt_;  // the dial in flight
  Clock::time_point last_use_{};
};

}  // namespace tavorin::service
