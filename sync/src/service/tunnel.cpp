#include "service/tunnel.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "service/constants.h"

namespace tavorin::service {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Ends the local connection with a reset rather than an end of stream, so
// the local client can tell a reply cut short from a complete one.
void abort_local(asio::ip::tcp::socket& local) {
  std::error_code ignored;
  local.set_option(asio::socket_base::linger(true, 0), ignored);
  local.close(ignored);
}

// Local client to service. The client's end of stream finishes the stream;
// a local connection that breaks (or is aborted) resets it, so the service
// can tell a request cut short from a complete one. A failure on the stream
// (the service stopped reading) ends this direction only.
asio::awaitable<void> copy_to_service(asio::ip::tcp::socket& local, net::SendStream& send) {
  std::vector<uint8_t> buffer(kCopyBuffer);
  for (;;) {
    auto [error, n] = co_await local.async_read_some(asio::buffer(buffer), kNoThrow);
    if (error == asio::error::eof) {
      (void)co_await send.finish();
      co_return;
    }
    if (error) {
      (void)co_await send.reset(kLocalAbortCode);
      co_return;
    }
    auto written = co_await send.write_all(std::span(buffer.data(), n));
    if (!written.ok()) co_return;
  }
}

// Service to local client. The service's finish shuts down the socket's
// sending direction (an orderly half-close); a reset stream or a lost
// connection aborts the local socket, which also ends the other direction.
// A local client that can no longer be written to is told nothing more, and
// the service is asked to stop sending.
asio::awaitable<void> copy_to_local(net::RecvStream& recv, asio::ip::tcp::socket& local) {
  std::vector<uint8_t> buffer(kCopyBuffer);
  for (;;) {
    auto n = co_await recv.read_some(buffer);
    if (!n.ok()) {
      abort_local(local);
      co_return;
    }
    if (*n == 0) {
      std::error_code ignored;
      local.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [error, written] = co_await asio::async_write(local, asio::buffer(buffer.data(), *n), kNoThrow);
    if (error) {
      (void)co_await recv.stop(kLocalAbortCode);
      co_return;
    }
  }
}

asio::awaitable<net::Result<net::Connection>> dial(const std::shared_ptr<net::Endpoint>& endpoint,
                                                   const ServiceTarget& target) {
  std::string alpn(kServiceAlpn);
  if (const auto* address = std::get_if<net::PeerAddress>(&target)) {
    co_return co_await endpoint->connect(*address, alpn);
  }
  co_return co_await endpoint->connect(std::get<net::EndpointId>(target), alpn);
}

asio::awaitable<void> carry(asio::ip::tcp::socket& local, net::Connection& connection) {
  auto stream = co_await connection.open_bi();
  if (!stream.ok()) co_return;
  auto greeting = std::span(reinterpret_cast<const uint8_t*>(kGreeting.data()), kGreeting.size());
  if (!(co_await stream->send.write_all(greeting)).ok()) co_return;
  co_await (copy_to_service(local, stream->send) && copy_to_local(stream->recv, local));
}

}  // namespace

asio::awaitable<void> run_tunnel(asio::ip::tcp::socket local, std::shared_ptr<ConnectionSlot> slot,
                                 std::shared_ptr<net::Endpoint> endpoint, ServiceTarget target) {
  try {
    ConnectionSlot::Dial dialler = [&endpoint, &target] { return dial(endpoint, target); };
    auto connection = co_await slot->acquire(dialler);
    if (connection.ok()) {
      co_await carry(local, *connection);
      co_await slot->release(*connection);
    }
  } catch (...) {
    // A tunnel leaves no trace but its closed socket.
  }
  std::error_code ignored;
  local.close(ignored);
}

}  // namespace tavorin::service
