// A relay with its DNS responder on loopback, and endpoints configured to use
// it, for tests of relayed paths and look-up by id.
#pragma once

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "net/endpoint.h"
#include "testkit/net_loop.h"
#include "relay/relay_server.h"

namespace tavorin::relay::testing {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

inline const std::string kSync = "tavorin/sync/1";

// One request and its echo on a fresh stream, `size` bytes each way.
inline asio::awaitable<bool> echo(net::Connection& client, net::Connection& server, size_t size) {
  // The bytes depend only on size, so requests of equal size carry the same payload.
  const auto payload = testkit::pattern(size, 7);
  auto answer = [&]() -> asio::awaitable<bool> {
    auto s = co_await server.accept_bi();
    if (!s) co_return false;
    // The echo starts only once the whole request has been read, so this waits until the asking
    // side finishes its stream.
    auto got = co_await s->recv.read_to_end(size);
    if (!got) co_return false;
    if (!(co_await s->send.write_all(*got))) co_return false;
    co_return (co_await s->send.finish()).ok();
  };
  auto ask = [&]() -> asio::awaitable<bool> {
    auto s = co_await client.open_bi();
    if (!s) co_return false;
    // Without finish the answering side would read on for ever, and the read below would wait for
    // an echo that never starts.
    if (!(co_await s->send.write_all(payload)) || !(co_await s->send.finish())) co_return false;
    auto back = co_await s->recv.read_to_end(size);
    co_return back && *back == payload;
  };
  // Both sides must run at once: awaiting ask alone would hang, since its reply comes from answer.
  // The lambdas' reference captures stay valid because this coroutine is suspended until both end.
  auto [a, b] = co_await (ask() && answer());
  co_return a && b;
}

// Call start_relay before relay_url or bind, which use the ports it stores. A derived fixture may
// override SetUp to start a relay with its own config, but must then set server_ and both ports
// itself.
class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override { start_relay(); }

  // Port 0 lets the system choose. The new server starts before server_ lets go of the old one, so
  // restarting on a fixed port needs server_ reset first.
  void start_relay(uint16_t port = 0, uint16_t dns_port = 0) {
    RelayServerConfig config;
    config.listen = {{asio::ip::address_v4::loopback(), port}};
    config.plain_tcp = true;
    config.dns_origin = "relay.test";
    config.dns_listen = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), dns_port);
    config.probe_port = 0;
    server_ = std::move(RelayServer::start(relay_loop_.executor(), std::move(config)).value());
    // With port 0 in the config, the real port is known only from the running server.
    relay_port_ = server_->tcp_endpoints().front().port();
    dns_port_ = server_->dns_endpoint()->port();
  }
  std::string relay_url() const { return "tcp://127.0.0.1:" + std::to_string(relay_port_); }

  // With `look_up`, the endpoint also finds devices through the relay's DNS.
  std::shared_ptr<net::Endpoint> bind(bool look_up, std::vector<std::string> alpns = {kSync}) {
    net::EndpointConfig config;
    config.relay_urls = {relay_url()};
    config.punch_holes = false;  // the path under test stays on the relay
    if (look_up) {
      config.dns_server = "127.0.0.1:" + std::to_string(dns_port_);
      config.dns_origin = "relay.test";
    }
    return net::Endpoint::bind(loop_.executor(), testkit::random_secret(), std::move(alpns), config).value();
  }

  // The endpoint's online signal raced against `limit`.
  bool online_within(net::Endpoint& ep, std::chrono::milliseconds limit) {
    auto timer = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, d);
      co_await t.async_wait(asio::use_awaitable);
    };
    auto race = [&]() -> asio::awaitable<bool> {
      // The first to finish cancels the other. Index 0 means the endpoint ended first, and its own
      // result must still be true.
      auto r = co_await (ep.wait_online() || timer(limit));
      co_return r.index() == 0 && std::get<0>(r);
    };
    return loop_.run(race());
  }

  static bool eventually_offline(net::Endpoint& ep) {
    // At most 500 waits of 10 ms, about 5 s.
    for (int i = 0; i < 500 && ep.is_online(); ++i) std::this_thread::sleep_for(10ms);
    return !ep.is_online();
  }

  // Members are destroyed in reverse order, so server_ goes while the loop it runs on still
  // exists.
  testkit::Loop relay_loop_{1};
  testkit::Loop loop_;
  std::unique_ptr<RelayServer> server_;
  uint16_t relay_port_ = 0, dns_port_ = 0;
};

}  // namespace tavorin::relay::testing
