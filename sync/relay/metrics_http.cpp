/*
 * Accepts TCP connections and answers one HTTP request on each, with its coroutines on a single
 * strand, so the set of open connections and the stop flag need no lock. MetricsServer::start
 * opens the listening socket first, so that a bind failure reaches the caller, and only then
 * launches the accept loop. That loop spawns a coroutine per admitted connection, which races
 * reading and answering against a timer and then closes the socket. The coroutines share ownership
 * of the implementation, so it can outlive the MetricsServer that started it.
 */
#include "relay/metrics_http.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <set>

#include "relay/http_request.h"

namespace tavorin::relay {

namespace {

using namespace asio::experimental::awaitable_operators;
// Errors come back as values to test; with plain use_awaitable a closed socket or a cancelled
// timer would throw out of the coroutine.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string response(std::string_view status, std::string_view content_type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// The body repeats the status and a newline, so "404 Not Found" goes out with a Content-Length of
// 14.
std::string error_response(std::string_view status) {
  return response(status, "text/plain; charset=utf-8", std::string(status) + "\n");
}

}  // namespace

class MetricsServerImpl : public std::enable_shared_from_this<MetricsServerImpl> {
 public:
  using Socket = std::shared_ptr<asio::ip::tcp::socket>;

  MetricsServerImpl(asio::any_io_executor executor, MetricsServerConfig config)
      : strand_(asio::make_strand(executor)), config_(std::move(config)), acceptor_(strand_) {}

  net::Result<void> open() {
    std::error_code ec;
    acceptor_.open(config_.listen.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(config_.listen, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return net::Error("cannot serve metrics on " + config_.listen.address().to_string() + ":" +
                              std::to_string(config_.listen.port()) + ": " + ec.message());
    // Read back after the bind, so a configured port 0 becomes the port the system picked. It is
    // set before the accept loop starts and not changed later, so endpoint() reads it without
    // going through the strand.
    local_ = acceptor_.local_endpoint();
    return {};
  }

  void start() { asio::co_spawn(strand_, accept_loop(shared_from_this()), asio::detached); }

  void stop() {
    // Posted because the caller may be on another thread while open_ belongs to the strand.
    // Closing the sockets makes pending accepts and reads complete with an error, which lets their
    // coroutines end.
    asio::post(strand_, [self = shared_from_this()] {
      self->stopped_ = true;
      std::error_code ignored;
      self->acceptor_.close(ignored);
      for (const auto& socket : self->open_) socket->close(ignored);
      self->open_.clear();
    });
  }

  asio::ip::tcp::endpoint endpoint() const { return local_; }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<MetricsServerImpl> self) {
    while (!self->stopped_) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(kAsTuple);
      // stop() may have run during the wait; a socket accepted meanwhile closes as it goes out of
      // scope.
      if (self->stopped_) break;
      if (ec) {
        // A failed accept can fail again at once, as when descriptors run out, so the loop pauses
        // instead of spinning.
        asio::steady_timer pause(self->strand_, std::chrono::milliseconds(100));
        co_await pause.async_wait(kAsTuple);
        continue;
      }
      if (self->open_.size() >= self->config_.max_connections) continue;  // closed as `socket` goes
      auto held = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      self->open_.insert(held);
      asio::co_spawn(self->strand_, serve(self, held), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<MetricsServerImpl> self, Socket socket) {
    asio::steady_timer deadline(self->strand_, self->config_.read_limit);
    auto timed_out = [&]() -> asio::awaitable<void> { co_await deadline.async_wait(kAsTuple); };
    // Whichever side ends first cancels the other, and index 1 means the timer won. The timer also
    // runs while the reply is written, so a client that does not read its answer cannot hold its
    // place.
    auto answered = co_await (self->read_and_answer(*socket) || timed_out());
    if (answered.index() == 1 && socket->is_open()) {
      // The answer to a slow request goes out without waiting on the reader.
      std::error_code ignored;
      socket->non_blocking(true, ignored);
      socket->write_some(asio::buffer(error_response("408 Request Timeout")), ignored);
    }
    std::error_code ignored;
    socket->shutdown(asio::socket_base::shutdown_both, ignored);
    socket->close(ignored);
    // Removes nothing when stop() has already cleared the set.
    self->open_.erase(socket);
  }

  asio::awaitable<void> read_and_answer(asio::ip::tcp::socket& socket) {
    std::string received;
    std::array<char, 1024> chunk;
    for (;;) {
      // Tried before the size check, so a head that completes at exactly max_request_bytes is
      // still answered.
      auto head = read_request_head(received);
      if (head.state == HttpRequestHead::State::Complete) {
        const bool wanted = head.method == "GET" && head.path == "/metrics";
        const std::string reply = wanted ? response("200 OK", config_.content_type, config_.body())
                                         : error_response("404 Not Found");
        co_await asio::async_write(socket, asio::buffer(reply), kAsTuple);
        co_return;
      }
      if (head.state == HttpRequestHead::State::Malformed) {
        co_await asio::async_write(socket, asio::buffer(error_response("400 Bad Request")), kAsTuple);
        co_return;
      }
      if (received.size() >= config_.max_request_bytes) {
        co_await asio::async_write(socket, asio::buffer(error_response("431 Request Header Fields Too Large")), kAsTuple);
        co_return;
      }
      // Keeps `received` within the limit: with 8192 allowed and 8000 held, at most 192 bytes are
      // read. The check above rules out a room of zero.
      const size_t room = std::min(chunk.size(), config_.max_request_bytes - received.size());
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), room), kAsTuple);
      if (ec) co_return;
      received.append(chunk.data(), n);
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  MetricsServerConfig config_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint local_;
  bool stopped_ = false;
  std::set<Socket> open_;
};

net::Result<std::unique_ptr<MetricsServer>> MetricsServer::start(asio::any_io_executor executor,
                                                                 MetricsServerConfig config) {
  auto impl = std::make_shared<MetricsServerImpl>(executor, std::move(config));
  if (auto opened = impl->open(); !opened) return opened.error();
  impl->start();
  return std::unique_ptr<MetricsServer>(new MetricsServer(impl));
}

MetricsServer::MetricsServer(std::shared_ptr<MetricsServerImpl> impl) : impl_(std::move(impl)) {}
// Only posts the closing and returns, so `body` can still be called until the strand has run it.
MetricsServer::~MetricsServer() { stop(); }
asio::ip::tcp::endpoint MetricsServer::endpoint() const { return impl_->endpoint(); }
void MetricsServer::stop() { impl_->stop(); }

}  // namespace tavorin::relay
