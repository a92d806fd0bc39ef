// Sync nodes on a loopback relay: being online, reaching a device by id alone,
// the connection report, and giving up on a device nobody can find.
#include <gtest/gtest.h>

#include "lib/host_callbacks.h"
#include "lib/sync_node.h"
#include "net/lookup/address_lookup.h"
#include "relay/tests/relay_fixture.h"

namespace tavorin::relay::testing {
namespace {

// Answers for one account with one song.
class OneSongProvider : public sync::SongProvider {
 public:
  std::vector<sync::SongEntry> catalog() override {
    sync::SongEntry e;
    e.song_id = "s1";
    e.title = "Through the relay";
    e.audio_hash = std::string(64, 'a');
    return {e};
  }
  std::vector<sync::SourceEntry> sources() override { return {}; }
  std::optional<std::string> song_file(const std::string&) override { return std::nullopt; }
  bool is_allowed(const std::string&) override { return true; }
  std::optional<std::string> shared_song_file(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::string> song_details(const std::string&) override { return std::nullopt; }
  void log(const std::string&) override {}
};

class RelayedNodeTest : public RelayFixture {
 protected:
  std::shared_ptr<sync::SyncNode> start_node(std::vector<std::string> relays, bool look_up = false,
                                             std::chrono::milliseconds limit = sync::kConnectLimit) {
    sync::SyncNode::Options options;
    options.connect_limit = limit;
    options.endpoint.relay_urls = std::move(relays);
    options.endpoint.punch_holes = false;  // the path under test stays on the relay
    if (look_up) {
      options.endpoint.dns_server = "127.0.0.1:" + std::to_string(dns_port_);
      options.endpoint.dns_origin = "relay.test";
    }
    const auto key = testkit::random_secret();
    auto node = sync::SyncNode::start(key, std::make_shared<OneSongProvider>(), options);
    EXPECT_TRUE(node) << (node ? "" : node.error().message());
    nodes_.push_back(*node);
    return *node;
  }
  void TearDown() override {
    for (auto& n : nodes_) loop_.run(n->shutdown());
  }
  bool online(sync::SyncNode& node, uint32_t seconds) { return loop_.run(node.wait_until_online(seconds)); }

  std::vector<std::shared_ptr<sync::SyncNode>> nodes_;
};

TEST_F(RelayedNodeTest, WaitUntilOnlineFollowsTheRelay) {
  // Nothing listens on port 1: never online, and 0 seconds answers at once.
  auto lonely = start_node({"tcp://127.0.0.1:1"});
  EXPECT_FALSE(online(*lonely, 0));

  auto node = start_node({relay_url()});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(online(*node, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(online(*node, 0)) << "already online";

  const uint16_t port = relay_port_, dns = dns_port_;
  server_->stop();
  server_.reset();
  // Give the client time to notice, then the full timeout runs out.
  std::this_thread::sleep_for(300ms);
  const auto waited_from = std::chrono::steady_clock::now();
  EXPECT_FALSE(online(*node, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - waited_from, 1s);

  start_relay(port, dns);
  EXPECT_TRUE(online(*node, 8));
}

// By id alone: the catalog comes through the relay, and the report says so.
TEST_F(RelayedNodeTest, FetchesByIdThroughTheRelay) {
  auto a = start_node({relay_url()}), b = start_node({relay_url()});
  ASSERT_TRUE(online(*a, 2));
  ASSERT_TRUE(online(*b, 2));
  EXPECT_EQ(loop_.run(a->connection_kind(b->node_id())), std::nullopt);
  auto catalog = loop_.run(a->fetch_catalog(b->node_id()));
  ASSERT_TRUE(catalog) << catalog.error().message();
  ASSERT_EQ(catalog->size(), 1u);
  EXPECT_EQ(catalog->front().title, "Through the relay");
  EXPECT_EQ(loop_.run(a->connection_kind(b->node_id())), "relay");
}

// With look-up, the published record leads to the direct path.
TEST_F(RelayedNodeTest, LookedUpDeviceIsReachedDirectly) {
  auto a = start_node({relay_url()}, true), b = start_node({relay_url()}, true);
  ASSERT_TRUE(online(*a, 2));
  ASSERT_TRUE(online(*b, 2));
  auto served = net::AddressLookup::make("127.0.0.1:" + std::to_string(dns_port_), "relay.test");
  auto b_id = net::EndpointId::parse(b->node_id()).value();
  for (int i = 0; i < 100 && !served->lookup_blocking(b_id); ++i) std::this_thread::sleep_for(20ms);
  auto catalog = loop_.run(a->fetch_catalog(b->node_id()));
  ASSERT_TRUE(catalog) << catalog.error().message();
  // Both copies of the first packets race; if the relay's won, the direct
  // path takes over at the next probe.
  std::optional<std::string> kind;
  for (int i = 0; i < 100 && (kind = loop_.run(a->connection_kind(b->node_id()))) != "direct"; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(kind, "direct");
  // b's own address names its home relay.
  auto address = net::PeerAddress::from_json(b->address()).value();
  EXPECT_EQ(address.relay_url(), relay_url());
}

// A device no look-up finds and no relay delivers to: Unreachable once the
// connection limit runs out, not before.
TEST_F(RelayedNodeTest, UnknownDeviceIsUnreachableAtTheLimit) {
  auto a = start_node({relay_url()}, true, 2s);
  ASSERT_TRUE(online(*a, 2));
  const auto nobody = net::EndpointId::of_secret(testkit::random_secret()).to_string();
  const auto started = std::chrono::steady_clock::now();
  auto catalog = loop_.run(a->fetch_catalog(nobody));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().kind(), sync::SyncError::Kind::Unreachable);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace tavorin::relay::testing
