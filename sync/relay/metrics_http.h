// MetricsServer: a small HTTP/1.1 responder for the relay's metrics.
//
// Answers `GET /metrics` with the text `body()` returns (200, then closes);
// any other well-formed request gets 404, a malformed one 400. A request head
// larger than `max_request_bytes` gets 431, and one not complete within
// `read_limit` of the accept gets 408: a slow or hostile client holds a
// connection for no longer than that, and at most `max_connections` are held
// (beyond that a new one is closed at once). One request per connection.
//
// Runs on a strand of the executor it is given; `body` is called there.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/error.h"

namespace tavorin::relay {

struct MetricsServerConfig {
  asio::ip::tcp::endpoint listen;
  std::function<std::string()> body;
  std::string content_type = "text/plain; charset=utf-8";
  size_t max_request_bytes = 8192;
  std::chrono::milliseconds read_limit{5000};
  size_t max_connections = 32;
};

class MetricsServerImpl;

class MetricsServer {
 public:
  static net::Result<std::unique_ptr<MetricsServer>> start(asio::any_io_executor executor, MetricsServerConfig config);
  ~MetricsServer();

  asio::ip::tcp::endpoint endpoint() const;
  // Stops listening and closes every connection. Idempotent.
  void stop();

 private:
  explicit MetricsServer(std::shared_ptr<MetricsServerImpl> impl);
  std::shared_ptr<MetricsServerImpl> impl_;
};

}  // namespace tavorin::relay
