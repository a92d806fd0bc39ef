// Real endpoints talking QUIC over loopback: handshakes and identity, ALPN,
// streams, closing.
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <future>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "testkit/net_loop.h"

namespace tavorin::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testkit::Loop;
using testkit::loopback_address;
using testkit::pattern;
using testkit::random_secret;

const std::string kSync = "tavorin/sync/1";
const std::string kShare = "tavorin/share/1";
constexpr int kStreams = 1000;

class EndpointTest : public ::testing::Test {
 protected:
  std::shared_ptr<Endpoint> bind(std::vector<std::string> alpns, SecretKey key = random_secret(),
                                 EndpointConfig config = {}) {
    auto ep = Endpoint::bind(loop.executor(), key, std::move(alpns), std::move(config));
    EXPECT_TRUE(ep.ok()) << (ep.ok() ? "" : ep.error().message());
    return ep.ok() ? *ep : nullptr;
  }

  // Connects `client` to `server` and returns both ends.
  std::pair<Connection, Connection> connect(Endpoint& client, Endpoint& server, const std::string& alpn = kSync) {
    auto [dialled, accepted] = loop.run(client.connect(loopback_address(server), alpn) && server.accept());
    if (!dialled.ok() || !accepted.ok()) {
      ADD_FAILURE() << "connecting failed";
      std::abort();
    }
    return {std::move(*dialled), std::move(*accepted)};
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Runs `count` coroutines made by `make(i)` concurrently and waits for all.
  // The count and the promise are shared with the handlers: the last one may
  // still be inside set_value() when this returns.
  template <class Make>
  void run_all(size_t count, Make make) {
    struct Progress {
      std::atomic<size_t> left;
      std::promise<void> all_done;
    };
    auto progress = std::make_shared<Progress>();
    progress->left = count;
    auto all_done = progress->all_done.get_future();
    for (size_t i = 0; i < count; ++i)
      asio::co_spawn(loop.executor(), make(i), [progress](std::exception_ptr e) {
        if (e) ADD_FAILURE() << "a task threw";
        if (--progress->left == 0) progress->all_done.set_value();
      });
    ASSERT_EQ(all_done.wait_for(120s), std::future_status::ready);
  }

  Loop loop;
};

// Answers every stream of every accepted connection by echoing it back.
asio::awaitable<void> echo_streams(Connection connection) {
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](BiStream s) -> asio::awaitable<void> {
          auto data = co_await s.recv.read_to_end(64 << 20);
          if (!data) co_return;
          if (!co_await s.send.write_all(*data)) co_return;
          if (!co_await s.send.finish()) co_return;
          (void)co_await s.send.stopped();
        }(std::move(*stream)),
        asio::detached);
  }
}

// The client learns the server's id and the server the client's, each the key
// the other proved it holds; both see the negotiated protocol.
TEST_F(EndpointTest, HandshakeAuthenticatesBothSides) {
  auto server = bind({kSync, kShare});
  auto client = bind({});
  auto [dialled, accepted] = loop.run(client->connect(loopback_address(*server), kShare) && server->accept());
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(dialled->remote_id(), server->id());
  EXPECT_EQ(accepted->remote_id(), client->id());
  EXPECT_EQ(dialled->alpn(), kShare);
  EXPECT_EQ(accepted->alpn(), kShare);
  EXPECT_EQ(dialled->path_kind(), PathKind::Direct);
  EXPECT_FALSE(dialled->close_reason());
}


// A client that dials id X at an address where key Y answers is refused: the
// server's key is checked against the id dialled.
TEST_F(EndpointTest, DiallingAnIdTheServerDoesNotHoldFails) {
  auto server = bind({kSync});
  auto client = bind({});
  auto someone_else = EndpointId::of_secret(random_secret());
  PeerAddress wrong(someone_else, loopback_address(*server).addrs);
  auto result = loop.run(client->connect(wrong, kSync));
  ASSERT_FALSE(result.ok());
  ASSERT_TRUE(result.error().close());
  EXPECT_EQ(result.error().close()->kind, CloseReason::Kind::Transport);
  EXPECT_NE(result.error().message().find("not the device dialled"), std::string::npos) << result.error().message();
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> server_alpns;
  std::string client_alpn;  // empty: the ClientHello carries no ALPN at all
};

class RefusedProtocolTest : public EndpointTest, public ::testing::WithParamInterface<RefusedCase> {};

// No common protocol ends the handshake with no_application_protocol, which the
// client reads as transport error 0x178; the server never hands it out.
TEST_P(RefusedProtocolTest, EndsWithNoApplicationProtocol) {
  auto server = bind(GetParam().server_alpns);
  auto client = bind({});
  auto result = loop.run(client->connect(loopback_address(*server), GetParam().client_alpn));
  ASSERT_FALSE(result.ok());
  ASSERT_TRUE(result.error().close());
  EXPECT_EQ(result.error().close()->code, 0x178u) << result.error().message();
  EXPECT_TRUE(result.error().close()->by_peer);
  EXPECT_TRUE(result.error().is_no_common_protocol());
  // A protocol the server does offer still works afterwards.
  if (!GetParam().server_alpns.empty()) {
    auto again = loop.run(client->connect(loopback_address(*server), GetParam().server_alpns.front()) &&
                          server->accept());
    EXPECT_TRUE(std::get<0>(again).ok());
    EXPECT_TRUE(std::get<1>(again).ok());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedProtocolTest,
                         ::testing::Values(RefusedCase{"NoOverlap", {kSync}, kShare},
                                           RefusedCase{"ClientOffersNone", {kSync, kShare}, ""},
                                           RefusedCase{"ServerAcceptsNone", {}, kSync}),
                         [](const auto& info) { return std::string(info.param.name); });

// Many streams at once on one connection, each with its own payload, all
// echoed back intact.
TEST_F(EndpointTest, ThousandConcurrentStreamsKeepTheirOwnBytes) {
  auto server = bind({kSync});
  auto client = bind({});
  auto [dialled, accepted] = connect(*client, *server);
  asio::co_spawn(loop.executor(), echo_streams(accepted), asio::detached);
  std::atomic<int> good = 0;
  run_all(kStreams, [&, conn = dialled](size_t i) -> asio::awaitable<void> {
    auto payload = pattern(100 + (i * 37) % 3000, static_cast<uint32_t>(i));
    auto stream = co_await Connection(conn).open_bi();
    if (!stream) co_return;
    if (!co_await stream->send.write_all(payload)) co_return;
    if (!co_await stream->send.finish()) co_return;
    auto echoed = co_await stream->recv.read_to_end(1 << 20);
    if (echoed && *echoed == payload) ++good;
  });
  EXPECT_EQ(good.load(), kStreams);
}

// A refusal: the server closes with an application code and reason, and the
// client reads both back, in the rendered form too.
TEST_F(EndpointTest, CloseCodeAndReasonReachThePeer) {
  auto server = bind({kSync});
  auto client = bind({});
  auto [dialled, accepted] = connect(*client, *server);
  accepted.close(403, "not this account's device");
  auto stream = loop.run(dialled.accept_bi());
  ASSERT_FALSE(stream.ok());
  auto reason = dialled.close_reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, CloseReason::Kind::Application);
  EXPECT_EQ(reason->code, 403u);
  EXPECT_EQ(reason->reason, "not this account's device");
  EXPECT_EQ(reason->to_string(), "closed by peer: 403 not this account's device");
  EXPECT_NE(stream.error().message().find("403"), std::string::npos);
  EXPECT_EQ(dialled.path_kind(), PathKind::None);
  // Opening a stream on the closed connection fails at once.
  EXPECT_FALSE(loop.run(dialled.open_bi()).ok());
}

// A reader sees the code its peer reset the stream with; a writer sees the
// code its peer stopped reading with; a finished stream is reported stopped
// once the peer has everything, a finish after a reader that had every byte
// stopped is no failure, and a stream written and ended in one write is
// never stopped by a reader that drops its half after the data.
TEST_F(EndpointTest, ResetAndStopCodesReachThePeer) {
  auto server = bind({kSync});
  auto client = bind({});
  auto [dialled, accepted] = connect(*client, *server);
  loop.run([&, c = dialled, a = accepted]() mutable -> asio::awaitable<void> {
    std::vector<uint8_t> hello = {'h', 'i'};
    std::array<uint8_t, 2> got{};
    // Opens a stream from the client, writes `hello` and accepts it on the server.
    auto pair = [&]() -> asio::awaitable<std::optional<std::pair<BiStream, BiStream>>> {
      auto out = co_await c.open_bi();
      if (!out) co_return std::nullopt;
      if (!co_await out->send.write_all(hello)) co_return std::nullopt;
      auto in = co_await a.accept_bi();
      if (!in) {
        ADD_FAILURE() << in.error().message();
        co_return std::nullopt;
      }
      co_return std::make_pair(std::move(*out), std::move(*in));
    };

    auto reset = co_await pair();
    if (!reset) {
      ADD_FAILURE() << "no stream";
      co_return;
    }
    auto& [out, in] = *reset;
    EXPECT_TRUE((co_await in.recv.read_exact(got)).ok());
    EXPECT_TRUE((co_await out.send.reset(77)).ok());
    auto read = co_await in.recv.read_some(got);
    EXPECT_FALSE(read.ok());
    if (!read.ok()) {
      EXPECT_EQ(read.error().reset_code(), 77u);
    }

    // The reader stops reading: the writer learns the code.
    auto stop = co_await pair();
    if (!stop) {
      ADD_FAILURE() << "no stream";
      co_return;
    }
    EXPECT_TRUE((co_await stop->second.recv.stop(9)).ok());
    EXPECT_TRUE((co_await stop->second.send.finish()).ok());
    EXPECT_TRUE((co_await stop->first.recv.read_to_end(10)).ok());
    auto stopped = co_await stop->first.send.stopped();
    EXPECT_TRUE(stopped.ok() && *stopped == std::optional<uint64_t>(9)) << (stopped.ok() ? "" : stopped.error().message());

    // A finished stream whose reader took everything.
    auto whole = co_await pair();
    if (!whole) {
      ADD_FAILURE() << "no stream";
      co_return;
    }
    EXPECT_TRUE((co_await whole->first.send.finish()).ok());
    auto all = co_await whole->second.recv.read_to_end(100);
    EXPECT_TRUE(all.ok() && *all == hello);
    auto done = co_await whole->first.send.stopped();
    EXPECT_TRUE(done.ok() && !*done);

    // The reader takes the data, ends its own half and drops the other
    // before the writer finishes: every byte written reached it, so the late
    // finish is no failure, and stopped() still tells the stop.
    auto late = co_await pair();
    if (!late) {
      ADD_FAILURE() << "no stream";
      co_return;
    }
    EXPECT_TRUE((co_await late->second.recv.read_exact(got)).ok());
    EXPECT_TRUE((co_await late->second.send.finish()).ok());
    late->second.recv = RecvStream();
    EXPECT_TRUE((co_await late->first.recv.read_to_end(10)).ok());
    auto stopped_late = co_await late->first.send.stopped();
    EXPECT_TRUE(stopped_late.ok() && *stopped_late == std::optional<uint64_t>(0));
    auto finished_late = co_await late->first.send.finish();
    EXPECT_TRUE(finished_late.ok()) << (finished_late.ok() ? "" : finished_late.error().message());

    // Data and end in one write: a reader that takes just the data and
    // drops its half already has the end, so it stops nothing.
    auto ended_out = co_await c.open_bi();
    if (!ended_out) {
      ADD_FAILURE() << "no stream";
      co_return;
    }
    EXPECT_TRUE((co_await ended_out->send.write_final(hello)).ok());
    EXPECT_FALSE((co_await ended_out->send.write_all(hello)).ok());  // the stream is finished
    auto ended_in = co_await a.accept_bi();
    if (!ended_in) {
      ADD_FAILURE() << "no stream";
      co_return;
    }
    EXPECT_TRUE((co_await ended_in->recv.read_exact(got)).ok());
    ended_in->recv = RecvStream();
    auto delivered = co_await ended_out->send.stopped();
    EXPECT_TRUE(delivered.ok() && !*delivered);
  }());
}

TEST_F(EndpointTest, ConnectingToNothingEndsWithinTheCallersTimeout) {
  auto client = bind({});
  uint16_t unused;
  {
    auto probe = bind({});
    unused = probe->port();
    loop.run(probe->close());
  }
  PeerAddress nowhere(EndpointId::of_secret(random_secret()),
                      {IpAddr(asio::ip::make_address("127.0.0.1"), unused)});
  auto started = std::chrono::steady_clock::now();
  auto outcome = loop.run(client->connect(nowhere, kSync) || sleep(500ms));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.index(), 1u);
  EXPECT_LT(took, 3s);
  // Without an address at all it fails at once.
  EXPECT_FALSE(loop.run(client->connect(EndpointId::of_secret(random_secret()), kSync)).ok());
}

// Closing an endpoint tells its peers and fails what waits on it.
TEST_F(EndpointTest, CloseEndsEveryConnection) {
  auto server = bind({kSync});
  auto client = bind({});
  auto [dialled, accepted] = connect(*client, *server);
  loop.run(server->close());
  EXPECT_FALSE(loop.run(dialled.accept_bi()).ok());
  auto reason = dialled.close_reason();
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->by_peer);
  EXPECT_FALSE(loop.run(server->accept()).ok());
  loop.run(server->close());  // a second close returns at once
  EXPECT_FALSE(loop.run(server->wait_online()));
}

// An echo of one byte at a time: the answering side acknowledges each byte in
// the packet that carries its echo, and the asking side acknowledges the
// echo in the packet of its next byte, so a round trip costs fewer than two
// datagrams each way (flushing before the reply is written costs exactly
// two: an ACK-only datagram, then the data). The bound leaves room for the
// acknowledgements the transport's own timers send; those timers fire only
// when there is something to send.
TEST_F(EndpointTest, AnEchoSharesItsPacketWithTheAck) {
  constexpr int kRoundTrips = 200;
  auto server = bind({kSync});
  auto client = bind({});
  auto [dialled, accepted] = connect(*client, *server);
  auto echo = [](Connection conn) -> asio::awaitable<void> {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;
    uint8_t byte[1];
    while (co_await stream->recv.read_exact(byte))
      if (!co_await stream->send.write_all(byte)) co_return;
  };
  asio::co_spawn(loop.executor(), echo(accepted), asio::detached);
  std::shared_ptr<BiStream> stream;
  {
    auto opened = loop.run(dialled.open_bi());
    ASSERT_TRUE(opened.ok());
    stream = std::make_shared<BiStream>(std::move(*opened));
  }
  auto exchange = [](std::shared_ptr<BiStream> s, int count) -> asio::awaitable<bool> {
    for (int i = 0; i < count; ++i) {
      uint8_t byte[1] = {static_cast<uint8_t>(i)};
      if (!co_await s->send.write_all(byte)) co_return false;
      uint8_t back[1] = {0};
      if (!co_await s->recv.read_exact(back) || back[0] != byte[0]) co_return false;
    }
    co_return true;
  };
  ASSERT_TRUE(loop.run(exchange(stream, 1)));  // the stream is open and the first echo back
  const auto server_before = server->stats();
  const auto client_before = client->stats();
  ASSERT_TRUE(loop.run(exchange(stream, kRoundTrips)));
  const auto per_trip = [](uint64_t after, uint64_t before) { return double(after - before) / kRoundTrips; };
  EXPECT_LE(per_trip(server->stats().datagrams_sent, server_before.datagrams_sent), 1.8);
  EXPECT_LE(per_trip(client->stats().datagrams_sent, client_before.datagrams_sent), 1.8);
  // And neither side's timer wakes it for nothing: not for pacing's next
  // send time after a burst that left nothing waiting (about one in two
  // round trips did), nor for a delayed ACK that already left with a reply.
  EXPECT_LE(per_trip(server->stats().idle_timer_wakes, server_before.idle_timer_wakes), 0.1);
  EXPECT_LE(per_trip(client->stats().idle_timer_wakes, client_before.idle_timer_wakes), 0.1);
}

// An idle connection closes after the idle timeout unless keep-alive holds it.
TEST_F(EndpointTest, IdleTimeoutAndKeepAlive) {
  EndpointConfig quiet, chatty;
  quiet.quic.idle_timeout = 600ms;
  quiet.quic.keep_alive = 1h;
  chatty.quic.idle_timeout = 600ms;
  chatty.quic.keep_alive = 150ms;
  auto server = bind({kSync}, random_secret(), quiet);
  auto idle_client = bind({}, random_secret(), quiet);
  auto kept_client = bind({}, random_secret(), chatty);
  auto [idle, idle_peer] = connect(*idle_client, *server);
  auto [kept, kept_peer] = connect(*kept_client, *server);
  loop.run(sleep(1500ms));
  ASSERT_TRUE(idle.close_reason());
  EXPECT_EQ(idle.close_reason()->kind, CloseReason::Kind::IdleTimeout);
  EXPECT_FALSE(kept.close_reason());
  EXPECT_FALSE(kept_peer.close_reason());
}

// The endpoint's address lists the bound port on loopback and on the
// machine's other addresses, and a peer can dial it as given.
TEST_F(EndpointTest, AddressListsLocalInterfacesAndCanBeDialled) {
  auto server = bind({kSync});
  auto client = bind({});
  auto address = server->address();
  EXPECT_EQ(address.id, server->id());
  bool has_loopback = false;
  for (const auto& ip : address.ip_addrs()) {
    EXPECT_EQ(ip.port(), server->port());
    if (ip.address().is_loopback() && ip.address().is_v4()) has_loopback = true;
  }
  EXPECT_TRUE(has_loopback);
  auto parsed = PeerAddress::from_json(address.to_json());
  ASSERT_TRUE(parsed.ok());
  auto [dialled, accepted] = loop.run(client->connect(*parsed, kSync) && server->accept());
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  EXPECT_EQ(dialled->remote_id(), server->id());
  EXPECT_TRUE(dialled->remote_address());
}

}  // namespace
}  // namespace tavorin::net
