// ServiceLink through its C++ interface, with the reuse window and the
// connect limit shortened, against real test services over loopback QUIC:
// when a connection is reused or replaced, an unreachable service, an address
// that changes under a running tunnel, many tunnels at once and a long stream,
// how either side's ending reaches the other, and the link's endpoint to strangers.
#include "service/service_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <sodium.h>
#include <atomic>
#include <thread>

#include "net/tests/initial_flood.h"
#include "runtime/runtime.h"
#include "service/constants.h"
#include "testkit/local_client.h"
#include "testkit/net_loop.h"
#include "sample/sample_service.h"

namespace tavorin::service {
namespace {

using namespace std::chrono_literals;
using sample::Behaviour;
using sample::SampleService;
using sample::SampleServiceStats;
using testkit::LocalClient;
using Clock = std::chrono::steady_clock;

std::shared_ptr<ServiceLink> start_link(Clock::duration reuse_window, Clock::duration connect_limit = 30s) {
  ServiceLinkOptions options;
  options.reuse_window = reuse_window;
  options.connect_limit = connect_limit;
  auto link = ServiceLink::start(sample::random_secret_key(), options);
  EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().message());
  return link.ok() ? *link : nullptr;
}

asio::awaitable<void> ask_port(ServiceLink& link, net::EndpointId service,
                               std::shared_ptr<std::promise<uint16_t>> out) {
  auto port = co_await link.port(service);
  out->set_value(port.ok() ? *port : 0);
}

uint16_t port_of(ServiceLink& link, const net::EndpointId& service) {
  auto port = std::make_shared<std::promise<uint16_t>>();
  asio::co_spawn(runtime::Runtime::get().executor(), ask_port(link, service, port), asio::detached);
  return port->get_future().get();
}

uint16_t port_to(ServiceLink& link, const SampleService& service) {
  EXPECT_TRUE(link.add_service_address(service.loopback_address().to_json()).ok());
  return port_of(link, service.id());
}

std::string echo_once(uint16_t port, const std::string& text) {
  LocalClient client(port);
  client.send(text);
  return client.read_exactly(text.size());
}

std::string random_text(size_t size) {
  std::string text(size, '\0');
  randombytes_buf(text.data(), text.size());
  return text;
}

// A UDP port that swallows everything and counts the datagrams.
class BlackHole {
 public:
  BlackHole() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    reader_ = std::thread([this] {
      char buffer[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd_, buffer, sizeof buffer, 0) > 0) ++datagrams_;
      }
    });
  }
  ~BlackHole() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int datagrams() const { return datagrams_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> datagrams_{0};
  std::thread reader_;
};

// A local connection made after a pause reuses the cached connection only
// while the pause is shorter than the reuse window.
TEST(ServiceLinkReuseTest, ConnectionIsReusedOnlyWithinTheWindow) {
  struct Case {
    std::chrono::milliseconds pause;
    int connections;
  };
  for (Case c : {Case{100ms, 1}, Case{1500ms, 2}}) {
    SampleService service;
    auto link = start_link(1s);
    uint16_t port = port_to(*link, service);
    EXPECT_EQ(echo_once(port, "one"), "one");
    std::this_thread::sleep_for(c.pause);
    EXPECT_EQ(echo_once(port, "two"), "two");
    EXPECT_EQ(service.stats().connections, c.connections) << c.pause.count() << " ms";
    EXPECT_EQ(service.stats().streams, 2);
  }
}

// The window counts from a tunnel's end, not its start: a tunnel that stays
// open longer than the window leaves the connection fresh for the next one.
TEST(ServiceLinkReuseTest, WindowCountsFromTheLastTunnelsEnd) {
  SampleService service;
  auto link = start_link(1s);
  uint16_t port = port_to(*link, service);
  {
    LocalClient client(port);
    client.send("long");
    EXPECT_EQ(client.read_exactly(4), "long");
    std::this_thread::sleep_for(1500ms);
    client.shutdown_send();
    LocalClient::End end;
    client.read_to_end(&end);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(echo_once(port, "next"), "next");
  EXPECT_EQ(service.stats().connections, 1);
}

// With nothing answering, each local connection is closed once the connect
// limit runs out, without data, and the next local connection dials again.
TEST(ServiceLinkUnreachableTest, EachConnectionIsClosedWithinTheLimitAndTheNextTriesAgain) {
  BlackHole hole;
  auto link = start_link(10s, 700ms);
  auto nobody = net::EndpointId::of_secret(sample::random_secret_key());
  net::PeerAddress address(nobody, {net::IpAddr(asio::ip::make_address("127.0.0.1"), hole.port())});
  ASSERT_TRUE(link->add_service_address(address.to_json()).ok());
  uint16_t port = port_of(*link, nobody);

  int heard_before = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto start = Clock::now();
    LocalClient client(port);
    client.send("anyone?");
    LocalClient::End end;
    EXPECT_EQ(client.read_to_end(&end, 5s), "");
    auto took = Clock::now() - start;
    EXPECT_NE(end, LocalClient::End::Timeout);
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 3s);
    EXPECT_GT(hole.datagrams(), heard_before) << "attempt " << attempt << " never dialled";
    heard_before = hole.datagrams();
  }
}

// Local connections that arrive while a dial is in flight share its outcome:
// with the service unreachable, every one of them is closed when the one
// attempt gives up, not one connect limit after the one before it.
TEST(ServiceLinkUnreachableTest, WaitingConnectionsShareTheAttemptInFlight) {
  BlackHole hole;
  auto link = start_link(10s, 1s);
  auto nobody = net::EndpointId::of_secret(sample::random_secret_key());
  net::PeerAddress address(nobody, {net::IpAddr(asio::ip::make_address("127.0.0.1"), hole.port())});
  ASSERT_TRUE(link->add_service_address(address.to_json()).ok());
  uint16_t port = port_of(*link, nobody);

  constexpr int kWaiting = 6;
  auto start = Clock::now();
  std::vector<Clock::duration> closed_after(kWaiting);
  std::vector<std::thread> clients;
  for (int i = 0; i < kWaiting; ++i)
    clients.emplace_back([&, i] {
      LocalClient client(port);
      LocalClient::End end;
      client.read_to_end(&end, 20s);
      closed_after[i] = Clock::now() - start;
    });
  for (auto& c : clients) c.join();
  for (int i = 0; i < kWaiting; ++i) EXPECT_LT(closed_after[i], 2500ms) << "connection " << i;
}

// A service scripted to end its side of the stream in one way or another
// after sending some bytes.
class EndingService {
 public:
  enum class Ending { Finish, ResetStream, CloseConnection, ReadToEnd, SendUntilStopped };

  explicit EndingService(Ending ending) : ending_(ending) {
    endpoint_ = net::Endpoint::bind(loop_.executor(), sample::random_secret_key(), {std::string(kServiceAlpn)}).value();
    asio::co_spawn(loop_.executor(), serve(), asio::detached);
  }
  ~EndingService() { loop_.run(endpoint_->close()); }
  net::PeerAddress address() const { return testkit::loopback_address(*endpoint_); }
  const net::EndpointId& id() const { return endpoint_->id(); }
  // How the service saw the client's side end: a clean end or a reset.
  std::optional<bool> client_side_reset() const {
    std::lock_guard lock(mutex_);
    return client_reset_;
  }
  // Whether a SendUntilStopped service's writes ended with the client's stop.
  std::optional<bool> stopped_by_client() const {
    std::lock_guard lock(mutex_);
    return client_stopped_;
  }
  static constexpr size_t kBytes = 1 << 20;

 private:
  asio::awaitable<void> serve() {
    auto connection = co_await endpoint_->accept();
    if (!connection) co_return;
    auto stream = co_await connection->accept_bi();
    if (!stream) co_return;
    std::array<uint8_t, 5> greeting;
    if (!co_await stream->recv.read_exact(greeting)) co_return;
    if (ending_ == Ending::ReadToEnd) {
      auto all = co_await stream->recv.read_to_end(kBytes);
      std::lock_guard lock(mutex_);
      client_reset_ = !all.ok() && all.error().reset_code().has_value();
      co_return;
    }
    std::vector<uint8_t> bytes(kBytes, 'x');
    if (ending_ == Ending::SendUntilStopped) {
      for (;;) {
        auto written = co_await stream->send.write_all(bytes);
        if (written.ok()) continue;
        auto stop = co_await stream->send.stopped();
        std::lock_guard lock(mutex_);
        client_stopped_ = stop.ok() && stop->has_value();
        co_return;
      }
    }
    if (!co_await stream->send.write_all(bytes)) co_return;
    switch (ending_) {
      case Ending::Finish: (void)co_await stream->send.finish(); break;
      case Ending::ResetStream: (void)co_await stream->send.reset(5); break;
      case Ending::CloseConnection: connection->close(9, "the service fell over"); break;
      case Ending::ReadToEnd:
      case Ending::SendUntilStopped: break;
    }
    // Keeps the connection until the client has everything (or the end).
    (void)co_await stream->send.stopped();
  }

  testkit::Loop loop_;
  std::shared_ptr<net::Endpoint> endpoint_;
  Ending ending_;
  mutable std::mutex mutex_;
  std::optional<bool> client_reset_;
  std::optional<bool> client_stopped_;
};

// How the service's side ends reaches the local client: a finish as the end
// of stream after every byte, a reset stream or a connection that closes
// mid-reply as a TCP reset, so a truncated reply never looks complete.
TEST(ServiceLinkEndingsTest, TheServicesEndingReachesTheLocalClientAsItWas) {
  using Ending = EndingService::Ending;
  struct Case {
    const char* name;
    Ending ending;
    LocalClient::End expected;
  };
  for (Case c : {Case{"finish", Ending::Finish, LocalClient::End::Eof},
                 Case{"stream reset", Ending::ResetStream, LocalClient::End::Reset},
                 Case{"connection closed", Ending::CloseConnection, LocalClient::End::Reset}}) {
    EndingService service(c.ending);
    auto link = start_link(10s);
    ASSERT_TRUE(link->add_service_address(service.address().to_json()).ok());
    LocalClient client(port_of(*link, service.id()));
    LocalClient::End end;
    std::string got = client.read_to_end(&end, 10s);
    EXPECT_EQ(end, c.expected) << c.name;
    if (c.expected == LocalClient::End::Eof) {
      EXPECT_EQ(got.size(), EndingService::kBytes) << c.name;
    }
  }
}

// A local client that aborts its connection mid-request resets the stream,
// so the service does not take the request for a whole one.
TEST(ServiceLinkEndingsTest, ALocalAbortResetsTheServicesStream) {
  EndingService service(EndingService::Ending::ReadToEnd);
  auto link = start_link(10s);
  ASSERT_TRUE(link->add_service_address(service.address().to_json()).ok());
  {
    LocalClient client(port_of(*link, service.id()));
    client.send("half a request");
    std::this_thread::sleep_for(200ms);
    linger abort_now{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  }
  for (int i = 0; i < 500 && !service.client_side_reset(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(service.client_side_reset());
  EXPECT_TRUE(*service.client_side_reset());
}

// A local client that aborts while the service is still sending can no
// longer be written to: the service is asked to stop sending rather than
// left writing into the tunnel.
TEST(ServiceLinkEndingsTest, ALocalClientGoneStopsTheServicesSending) {
  EndingService service(EndingService::Ending::SendUntilStopped);
  auto link = start_link(10s);
  ASSERT_TRUE(link->add_service_address(service.address().to_json()).ok());
  {
    LocalClient client(port_of(*link, service.id()));
    ASSERT_EQ(client.read_exactly(64 * 1024).size(), 64u * 1024);
    linger abort_now{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  }
  for (int i = 0; i < 500 && !service.stopped_by_client(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(service.stopped_by_client());
  EXPECT_TRUE(*service.stopped_by_client());
}

// The link's endpoint accepts nothing, so a stranger's first packets get no
// answer and leave nothing behind.
TEST(ServiceLinkEndpointTest, StrangersFirstPacketsCostNothing) {
  auto link = start_link(10s);
  net::testing::InitialFlood flood(link->endpoint().port(), link->endpoint().id(), {.alpn = std::string(kServiceAlpn)});
  flood.send(20, 1000);
  flood.drain(300);
  EXPECT_EQ(flood.received(), 0u);
  EXPECT_EQ(link->endpoint().stats().sessions, 0u);
}

// A new address is taken by the next connection that dials; a tunnel already
// running keeps the service it reached.
TEST(ServiceLinkAddressTest, RunningTunnelKeepsItsServiceWhenTheAddressChanges) {
  auto key = sample::random_secret_key();
  SampleService first(key);
  SampleService second(key);  // the same service, moved to another port
  auto link = start_link(300ms);
  uint16_t port = port_to(*link, first);

  LocalClient running(port);
  running.send("a");
  EXPECT_EQ(running.read_exactly(1), "a");
  ASSERT_TRUE(link->add_service_address(second.loopback_address().to_json()).ok());
  std::this_thread::sleep_for(500ms);  // the cached connection is now stale

  EXPECT_EQ(echo_once(port, "b"), "b");
  EXPECT_EQ(second.stats().connections, 1);
  running.send("c");
  EXPECT_EQ(running.read_exactly(1), "c");
  EXPECT_EQ(first.stats().connections, 1);
  EXPECT_EQ(first.stats().bytes_received, 2u);
}

// Many tunnels at once share one connection, each on its own stream, and
// none mixes up another's bytes.
TEST(ServiceLinkStreamsTest, ConcurrentTunnelsShareOneConnection) {
  SampleService service;
  auto link = start_link(10s);
  uint16_t port = port_to(*link, service);
  EXPECT_EQ(echo_once(port, "warm"), "warm");

  constexpr int kTunnels = 12;
  std::vector<std::string> sent(kTunnels), got(kTunnels);
  std::vector<std::thread> clients;
  for (int i = 0; i < kTunnels; ++i) {
    sent[i] = random_text(200 * 1024 + i);
    clients.emplace_back([&, i] {
      LocalClient client(port);
      std::thread writer([&] {
        client.send(sent[i]);
        client.shutdown_send();
      });
      LocalClient::End end;
      got[i] = client.read_to_end(&end, 20s);
      writer.join();
    });
  }
  for (auto& client : clients) client.join();
  for (int i = 0; i < kTunnels; ++i) EXPECT_TRUE(got[i] == sent[i]) << "tunnel " << i;
  EXPECT_EQ(service.stats().connections, 1);
  EXPECT_EQ(service.stats().streams, kTunnels + 1);
}

// A long stream from the service arrives whole and in order, then ends.
TEST(ServiceLinkStreamsTest, LongStreamFromTheServiceArrivesWhole) {
  constexpr size_t kBytes = 24 << 20;
  SampleService service;
  service.set_behaviour(Behaviour::Send, kBytes);
  auto link = start_link(10s);
  LocalClient client(port_to(*link, service));
  LocalClient::End end;
  std::string got = client.read_to_end(&end, 60s);
  EXPECT_EQ(end, LocalClient::End::Eof);
  ASSERT_EQ(got.size(), kBytes);
  for (size_t i = 0; i < got.size(); ++i) {
    // The test service repeats a 256 KiB block of i * 131 + 7.
    if (static_cast<uint8_t>(got[i]) != static_cast<uint8_t>((i % (256 * 1024)) * 131 + 7)) {
      FAIL() << "byte " << i << " differs";
    }
  }
}

// Long streams both ways at once arrive whole and in order: the local
// client's bytes go to the stream from buffers that are refilled only once the
// service has acknowledged them, and the echo comes back while the tunnel
// reads on.
TEST(ServiceLinkStreamsTest, LongEchoArrivesWholeBothWays) {
  SampleService service;
  auto link = start_link(10s);
  LocalClient client(port_to(*link, service));
  const std::string sent = random_text((16 << 20) + 5);
  std::thread writer([&] {
    // Pieces of many sizes, so that both short reads (copied) and long ones
    // (sent from their buffer) reach the stream.
    for (size_t at = 0, piece = 1; at < sent.size(); at += piece, piece = piece * 7 % 300007 + 1) {
      client.send(std::string_view(sent).substr(at, piece));
    }
    client.shutdown_send();
  });
  LocalClient::End end;
  std::string got = client.read_to_end(&end, 60s);
  writer.join();
  EXPECT_EQ(end, LocalClient::End::Eof);
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_TRUE(service.wait_until([&](const SampleServiceStats& s) { return s.bytes_received == sent.size(); }));
}

}  // namespace
}  // namespace tavorin::service
