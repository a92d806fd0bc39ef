#include "service/tunnel.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/send_buffer_pool.h"
#include "service/constants.h"

namespace tavorin::service {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;
// A read at least this long goes to the stream without a copy (the stream
// holds its buffer until acknowledged); a shorter one is copied, which costs
// less than taking a fresh buffer for a few bytes.
constexpr size_t kSendWithoutCopy = 16 * 1024;
// A piece from the stream at least this long is written to the local socket
// outside the endpoint's turn while the next is read.
constexpr size_t kWriteElsewhere = 16 * 1024;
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
  auto pool = sync::SendBufferPool::make(kCopyBuffer);
  auto buffer = pool->take();
  for (;;) {
    auto [error, n] = co_await local.async_read_some(asio::buffer(*buffer), kNoThrow);
    if (error == asio::error::eof) {
      (void)co_await send.finish();
      co_return;
    }
    if (error) {
      (void)co_await send.reset(kLocalAbortCode);
      co_return;
    }
    net::Result<void> written;
    if (n < kSendWithoutCopy) {
      written = co_await send.write_all(std::span(buffer->data(), n));
    } else {
      buffer->resize(n);
      std::shared_ptr<const std::vector<uint8_t>> piece = std::exchange(buffer, pool->take());
      written = co_await send.write_shared(piece);
    }
    if (!written.ok()) co_return;
  }
}

// Writes all of `data` to the local socket, which is in non-blocking mode:
// straight away while the socket takes it (on loopback nearly always), so the
// copy continues on this thread without a completion queued to the workers;
// waits for room only when the socket is full.
asio::awaitable<std::error_code> write_local(asio::ip::tcp::socket& local, std::span<const uint8_t> data) {
  while (!data.empty()) {
    std::error_code error;
    size_t written = local.write_some(asio::buffer(data.data(), data.size()), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      auto [wait_error] = co_await local.async_wait(asio::socket_base::wait_write, kNoThrow);
      if (wait_error) co_return wait_error;
      continue;
    }
    if (error) co_return error;
    data = data.subspan(written);
  }
  co_return std::error_code();
}

// write_local outside the endpoint's I/O turn, in which the stream's bytes
// arrive: writing them to the local socket there (on loopback that includes
// the kernel's delivery to the client) would hold up the turn's next packets.
// Posted, the write runs once the turn's handler has returned: on the same
// worker, or on the other one if that is awake. Throws on failure, so that
// the read waiting beside it is cancelled.
asio::awaitable<void> write_local_elsewhere(asio::ip::tcp::socket& local, std::span<const uint8_t> data) {
  co_await asio::post(asio::use_awaitable);
  auto error = co_await write_local(local, data);
  if (error) throw std::system_error(error);
}

// Service to local client. The service's finish shuts down the socket's
// sending direction (an orderly half-close); a reset stream or a lost
// connection aborts the local socket, which also ends the other direction.
// A local client that can no longer be written to is told nothing more, and
// the service is asked to stop sending. While a long piece is written to the
// socket the next is read from the stream.
asio::awaitable<void> copy_to_local(net::RecvStream& recv, asio::ip::tcp::socket& local) {
  std::vector<uint8_t> filling(kCopyBuffer), writing(kCopyBuffer);
  auto n = co_await recv.read_some(filling);
  for (;;) {
    if (!n.ok()) {
      abort_local(local);
      co_return;
    }
    if (*n == 0) {
      std::error_code ignored;
      local.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (*n < kWriteElsewhere) {
      // A few bytes: most likely a reply someone waits for, which a hand-off
      // to another worker would only delay.
      if (co_await write_local(local, std::span(filling.data(), *n))) {
        (void)co_await recv.stop(kLocalAbortCode);
        co_return;
      }
      n = co_await recv.read_some(filling);
      continue;
    }
    std::swap(filling, writing);
    auto write = asio::co_spawn(local.get_executor(), write_local_elsewhere(local, std::span(writing.data(), *n)),
                                asio::use_awaitable);
    auto read = recv.read_some(filling);
    auto both = std::move(write) && std::move(read);
    bool local_failed = false;
    try {
      n = co_await std::move(both);
    } catch (const std::system_error&) {
      local_failed = true;
    }
    if (local_failed) {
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
  std::error_code error;
  local.non_blocking(true, error);
  if (error) co_return;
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
