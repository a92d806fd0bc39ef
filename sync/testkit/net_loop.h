// Helpers for tests that run real endpoints over loopback: an io_context on
// two threads, and running a coroutine on it to completion from the test.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include "port/random_bytes.h"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "net/endpoint.h"

namespace tavorin::testkit {

class Loop {
 public:
  explicit Loop(int threads = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Lets work in flight (endpoints closing) finish before stopping, so
  // nothing is left half done for the leak checker.
  ~Loop() {
    work_.reset();
    for (int i = 0; i < 500 && !io_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the loop and waits for its result, failing after `limit`.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::optional<T> result;
    auto keep = [](asio::awaitable<T> t, std::optional<T>& out) -> asio::awaitable<void> {
      out.emplace(co_await std::move(t));
    };
    auto future = asio::co_spawn(io_, keep(std::move(task), result), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) std::abort();
    future.get();
    return std::move(*result);
  }
  void run(asio::awaitable<void> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) std::abort();
    future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline net::SecretKey random_secret() {
  net::SecretKey key;
  port::fill_random(key);
  return key;
}

// The loopback entry of an endpoint's address, so tests never depend on
// other interfaces.
inline net::PeerAddress loopback_address(const net::Endpoint& endpoint) {
  return net::PeerAddress(endpoint.id(), {net::IpAddr(asio::ip::make_address("127.0.0.1"), endpoint.port())});
}

inline std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace tavorin::testkit
