/*
 * Opens a loopback TCP listener and turns each connection it accepts into a detached tunnel. The
 * accept loop owns its listener and route by value, so both live as long as the suspended
 * coroutine.
 */
#include "service/service_listener.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "service/constants.h"
#include "service/tunnel.h"

namespace tavorin::service {

net::Result<asio::ip::tcp::acceptor> bind_local_listener(asio::any_io_executor executor) {
  asio::ip::tcp::acceptor listener(executor);
  asio::ip::tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  std::error_code error;
  listener.open(local.protocol(), error);
  if (!error) listener.bind(local, error);
  if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
  // Only the error matters here: a listener whose port cannot be read back is reported as a
  // failure too.
  if (!error) listener.local_endpoint(error);
  if (error) return net::Error(error.message());
  return listener;
}

namespace {

// Looked up anew for each accepted socket, so a changed address affects later tunnels and not
// running ones.
ServiceTarget choose_target(const ServiceRoute& route) {
  if (auto address = route.addresses->find(route.service)) return *address;
  return route.service;
}

}  // namespace

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, ServiceRoute route) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [error, socket] = co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) {
      // Without the pause, an error that persists, such as running out of file descriptors, would
      // make this loop spin.
      asio::steady_timer pause(executor, kAcceptRetryPause);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    // Failing to turn off Nagle's algorithm costs only latency, so the tunnel starts anyway.
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Each tunnel on a strand of its own: either direction may abort the
    // socket while the other has an operation on it.
    asio::co_spawn(asio::make_strand(executor),
                   run_tunnel(std::move(socket), route.slot, route.endpoint, choose_target(route)), asio::detached);
  }
}

}  // namespace tavorin::service
