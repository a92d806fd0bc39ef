// A TCP proxy on loopback for relay tests: it forwards to a relay, holding
// every chunk for `delay` on the way (a relay far away), and can be cut: its
// connections dropped and new ones closed at once until it is restored (a
// relay gone for a while).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "testkit/net_loop.h"

namespace tavorin::relay::testing {

// Listens from construction on, so the port and URL can be handed out before the relay exists;
// connections wait in the backlog until start() names the target. An accept loop then pairs each
// client with a socket to the relay, and two pumps per pair copy the bytes, one each way. The
// coroutines and the pair list stay on one strand and need no lock, while cut() and ended() reach
// across threads through atomics.
class TcpDelayProxy {
 public:
  explicit TcpDelayProxy(std::chrono::milliseconds delay = {})
      : state_(std::make_shared<State>(loop_.executor(), delay)) {
    state_->acceptor.open(asio::ip::tcp::v4());
    state_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    state_->acceptor.bind({asio::ip::address_v4::loopback(), 0});
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
  }
  ~TcpDelayProxy() {
    asio::post(state_->strand, [s = state_] {
      std::error_code ignored;
      s->acceptor.close(ignored);
      s->cut_all();
    });
  }

  uint16_t port() const { return port_; }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

  // Starts forwarding to the relay on `target_port`.
  void start(uint16_t target_port) {
    // Set before the accept loop is spawned, since the loop reads it for each connection.
    state_->target = {asio::ip::address_v4::loopback(), target_port};
    asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
  }
  void cut() {
    // The flag goes up before the existing pairs are closed, so a client accepted from now on is
    // turned away even if cut_all() has not run yet.
    state_->cut = true;
    asio::post(state_->strand, [s = state_] { s->cut_all(); });
  }
  void restore() { state_->cut = false; }
  // Connections that have ended, from either side.
  int ended() const { return state_->ended; }

 private:
  struct Pair {
    Pair(asio::any_io_executor ex) : client(ex), relay(ex) {}
    asio::ip::tcp::socket client, relay;
  };
  struct State {
    State(asio::any_io_executor ex, std::chrono::milliseconds d)
        : strand(asio::make_strand(ex)), acceptor(strand), delay(d) {}
    asio::strand<asio::any_io_executor> strand;
    asio::ip::tcp::acceptor acceptor;
    asio::ip::tcp::endpoint target;
    std::chrono::milliseconds delay;
    std::atomic<bool> cut{false};
    std::atomic<int> ended{0};
    // Weak, because the pumps own their pair: a finished connection frees its sockets, and its
    // dead entry stays until cut_all() clears the list.
    std::list<std::weak_ptr<Pair>> pairs;
    void cut_all() {
      for (auto& weak : pairs)
        if (auto p = weak.lock()) {
          std::error_code ignored;
          p->client.close(ignored);
          p->relay.close(ignored);
        }
      pairs.clear();
    }
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> s) {
    while (true) {
      auto pair = std::make_shared<Pair>(asio::any_io_executor(s->strand));
      auto [ec] = co_await s->acceptor.async_accept(pair->client, asio::experimental::as_tuple(asio::use_awaitable));
      // Closing the acceptor in the destructor ends the loop here.
      if (ec) co_return;
      if (s->cut) continue;  // closed as it goes out of scope
      auto [connect_ec] =
          co_await pair->relay.async_connect(s->target, asio::experimental::as_tuple(asio::use_awaitable));
      // With the relay down, dropping the pair closes the client's socket too, and the loop goes
      // on accepting.
      if (connect_ec) continue;
      s->pairs.push_back(pair);
      asio::co_spawn(s->strand, pump(s, pair, pair->client, pair->relay), asio::detached);
      asio::co_spawn(s->strand, pump(s, pair, pair->relay, pair->client), asio::detached);
    }
  }

  // `from` and `to` refer into `pair`, whose shared pointer keeps both sockets alive while the
  // coroutine is suspended.
  static asio::awaitable<void> pump(std::shared_ptr<State> s, std::shared_ptr<Pair> pair, asio::ip::tcp::socket& from,
                                    asio::ip::tcp::socket& to) {
    std::array<uint8_t, 16384> buffer;
    asio::steady_timer hold(s->strand);
    while (true) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      // The next read waits for this hold and write, so the delay also limits throughput: at 100
      // ms, 64 KiB one way takes at least four chunks, or 400 ms.
      if (s->delay.count() > 0) {
        hold.expires_after(s->delay);
        co_await hold.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      auto [write_ec, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::experimental::as_tuple(asio::use_awaitable));
      if (write_ec) break;
    }
    // Both pumps of a pair finish, but only the one reading from the client counts, so a
    // connection adds one.
    if (&from == &pair->client) ++s->ended;
    std::error_code ignored;
    // Closing both sockets fails the other pump's pending read or next write, so it ends as well.
    pair->client.close(ignored);
    pair->relay.close(ignored);
  }

  // Declared before `state_`, whose initialiser takes this loop's executor.
  testkit::Loop loop_{1};
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

}  // namespace tavorin::relay::testing
