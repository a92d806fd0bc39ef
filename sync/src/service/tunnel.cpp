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

// Local client to service: ends by finishing the stream at the client's end
// of stream, or silently on an error either side.
asio::awaitable<void> copy_to_service(asio::ip::tcp::socket& local, net::SendStream& send) {
  std::vector<uint8_t> buffer(kCopyBuffer);
  for (;;) {
    auto [error, n] = co_await local.async_read_some(asio::buffer(buffer), kNoThrow);
    if (error == asio::error::eof) {
      (void)co_await send.finish();
      co_return;
    }
    if (error) co_return;
    auto written = co_await send.write_all(std::span(buffer.data(), n));
    if (!written.ok()) co_return;
  }
}

// Service to local client: ends by shutting down the socket's sending
// direction when the service finishes, or silently on an error either side.
asio::awaitable<void> copy_to_local(net::RecvStream& recv, asio::ip::tcp::socket& local) {
  std::vector<uint8_t> buffer(kCopyBuffer);
  for (;;) {
    auto n = co_await recv.read_some(buffer);
    if (!n.ok()) co_return;
    if (*n == 0) {
      std::error_code ignored;
      local.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [error, written] = co_await asio::async_write(local, asio::buffer(buffer.data(), *n), kNoThrow);
    if (error) co_return;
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
