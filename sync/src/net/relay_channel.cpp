/*
 * Carries relay frames over a TCP socket. read_frame() needs only the RelayChannel interface: it
 * reads a header of fixed size, parses it, then reads as many payload bytes as it names. Socket
 * errors come back as values, not exceptions, because as_tuple hands the error code to the
 * coroutine.
 */
#include "net/relay_channel.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tavorin::net::relay {
namespace {

class TcpChannel final : public RelayChannel {
 public:
  explicit TcpChannel(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    std::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // The peer's address is taken now, so peer_text() still has it once the socket is closed.
    auto remote = socket_.remote_endpoint(ignored);
    peer_ = ignored ? std::string("?") : remote.address().to_string() + ":" + std::to_string(remote.port());
  }
  // Ends when the whole span is filled or an error comes first, so the caller's buffer must live
  // until then.
  asio::awaitable<std::error_code> read_exact(std::span<uint8_t> into) override {
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(into.data(), into.size()),
                                             asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void close() override {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  std::string peer_text() const override { return peer_; }

 private:
  asio::ip::tcp::socket socket_;
  std::string peer_;
};

}  // namespace

std::unique_ptr<RelayChannel> tcp_channel(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpChannel>(std::move(socket));
}

// After an error part of a frame may already be consumed, so another read need not start at a
// header.
asio::awaitable<Result<Frame>> read_frame(RelayChannel& channel) {
  std::array<uint8_t, kHeaderSize> header;
  if (auto ec = co_await channel.read_exact(header)) co_return Error(ec.message());
  auto parsed = parse_header(header);
  if (!parsed) co_return parsed.error();
  Frame frame{parsed->type, std::vector<uint8_t>(parsed->length)};
  if (parsed->length > 0)
    if (auto ec = co_await channel.read_exact(frame.payload)) co_return Error(ec.message());
  co_return frame;
}

}  // namespace tavorin::net::relay
