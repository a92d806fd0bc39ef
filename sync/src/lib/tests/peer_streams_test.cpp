// PeerStreams::ask over loopback QUIC, against a node of ours and against a
// scripted answerer, from a requester whose thread is busy: its coroutine
// resumes only after a while, as it does on a loaded device.
#include <gtest/gtest.h>
#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/frame.h"
#include "lib/protocols.h"
#include "lib/quic_byte_stream.h"
#include "lib/sync_node.h"
#include "runtime/join_handle.h"
#include "runtime/runtime.h"

namespace tavorin::sync {
namespace {

using namespace std::chrono_literals;

net::SecretKey random_key() {
  net::SecretKey key;
  randombytes_buf(key.data(), key.size());
  return key;
}

// Every song's details are {}; nothing else is there.
class NoSongs final : public SongProvider {
 public:
  std::vector<SongEntry> catalog() override { return {}; }
  std::vector<SourceEntry> sources() override { return {}; }
  std::optional<std::string> song_file(const std::string&) override { return {}; }
  bool is_allowed(const std::string&) override { return true; }
  std::optional<std::string> shared_song_file(const std::string&, const std::string&) override { return {}; }
  std::optional<std::string> song_details(const std::string&) override { return "{}"; }
  void log(const std::string&) override {}
};

// Answers every request "missing", and stops reading each stream as soon as
// it has the request frame, before answering: all a request is, is its frame.
asio::awaitable<void> answer_and_stop_reading(std::shared_ptr<net::Endpoint> endpoint) {
  auto connection = co_await endpoint->accept();
  if (!connection) co_return;
  for (;;) {
    auto stream = co_await connection->accept_bi();
    if (!stream) co_return;
    net::RecvStream recv = std::move(stream->recv);
    QuicByteReader in(recv);
    auto request = co_await read_frame<Request>(in);
    if (!request) continue;
    recv = net::RecvStream();  // dropped unread to its end: asks the requester to stop
    QuicByteWriter out(stream->send);
    const Response missing{response::Missing{}};
    (void)co_await write_frame(out, missing);
    (void)co_await stream->send.finish();
    (void)co_await stream->send.stopped();
  }
}

// Keeps the io_context's one thread busy in slices until `done`, so that
// every completion handed to it waits for the slice running then.
void keep_busy(asio::io_context& io, const std::atomic<bool>& done) {
  asio::post(io, [&io, &done] {
    if (done) return;
    std::this_thread::sleep_for(20ms);
    keep_busy(io, done);
  });
}

// Asks `peer` for details `count` times from a thread kept busy: each answer
// (or failure) as text.
std::vector<std::string> ask_from_a_busy_thread(const std::shared_ptr<SyncNode>& node, const std::string& peer,
                                                int count) {
  asio::io_context busy;
  std::atomic<bool> done{false};
  std::vector<std::string> outcomes;
  keep_busy(busy, done);
  asio::co_spawn(
      busy,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
          const Request details{request::Details{"a"}};
          auto asking = node->peers().ask(peer, details);
          auto response = co_await std::move(asking);
          outcomes.push_back(!response                                              ? response.error().display()
                             : std::holds_alternative<response::Missing>(*response) ? "missing"
                             : std::holds_alternative<response::Details>(*response) ? "details"
                                                                                    : "another answer");
        }
        done = true;
      },
      asio::detached);
  busy.run_for(60s);
  return outcomes;
}

void shut_down(const std::shared_ptr<SyncNode>& node) {
  auto shutdown = runtime::spawn(node->shutdown());
  auto finished = std::make_shared<std::promise<void>>();
  shutdown.on_finish([finished] { finished->set_value(); });
  ASSERT_EQ(finished->get_future().wait_for(60s), std::future_status::ready);
}

std::shared_ptr<SyncNode> start_node(std::shared_ptr<SongProvider> provider) {
  auto started = SyncNode::start(random_key(), std::move(provider), SyncNode::Options{});
  EXPECT_TRUE(started.ok());
  return started.ok() ? *started : nullptr;
}

net::PeerAddress loopback(const net::EndpointId& id, uint16_t port) {
  return net::PeerAddress(id, {net::IpAddr(asio::ip::make_address("127.0.0.1"), port)});
}

constexpr int kAsks = 10;

// The answerer has the whole request and is done with it while the
// requester has yet to resume after writing it: the request must still
// count as sent, and the answer be read. Against a node of ours, which stops
// reading once its answer is acknowledged, and against a peer that stops as
// soon as it has the frame.
TEST(PeerStreamsTest, RequesterResumingLateReadsTheAnswerOfAnAnswererThatStoppedReading) {
  ASSERT_GE(sodium_init(), 0);
  {
    auto answering = start_node(std::make_shared<NoSongs>());
    auto asking = start_node(std::make_shared<NoSongs>());
    ASSERT_TRUE(answering && asking);
    ASSERT_TRUE(asking->add_peer_address(answering->address()).ok());
    EXPECT_EQ(ask_from_a_busy_thread(asking, answering->node_id(), kAsks),
              std::vector<std::string>(kAsks, "details"));
    shut_down(asking);
    shut_down(answering);
  }
  {
    auto bound = net::Endpoint::bind(runtime::Runtime::get().executor(), random_key(), {kSyncProtocol});
    ASSERT_TRUE(bound.ok());
    auto answerer = *bound;
    runtime::spawn_detached(answer_and_stop_reading(answerer));
    auto asking = start_node(std::make_shared<NoSongs>());
    ASSERT_TRUE(asking);
    ASSERT_TRUE(asking->add_peer_address(loopback(answerer->id(), answerer->port()).to_json()).ok());
    EXPECT_EQ(ask_from_a_busy_thread(asking, answerer->id().to_string(), kAsks),
              std::vector<std::string>(kAsks, "missing"));
    shut_down(asking);
  }
}

}  // namespace
}  // namespace tavorin::sync
