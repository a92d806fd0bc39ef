// A song transfer between two sync nodes whose direct UDP is blocked by
// nftables: connection_kind says "relay" while blocked; once the block is
// lifted mid-transfer it says "direct", and the song arrives intact. Runs in
// a network namespace of its own (run_in_netns.sh).
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "relay/tests/relay_fixture.h"
#include "lib/fetch_song.h"
#include "lib/sync_node.h"
#include "net/lookup/address_lookup.h"
#include "relay/tests/one_file_provider.h"

namespace tavorin::relay::testing {
namespace {

namespace fs = std::filesystem;

int nft(const std::string& script) { return std::system(("nft -f - <<'END'\n" + script + "\nEND").c_str()); }

uint16_t port_of(const sync::SyncNode& node) {
  return net::PeerAddress::from_json(node.address()).value().ip_addrs().front().port();
}

TEST_F(RelayFixture, SongTransferMovesFromRelayToDirect) {
  const fs::path dir = fs::temp_directory_path() / ("tavorin-song-relay-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string song = (dir / "song.flac").string(), dest = (dir / "copy.flac").string();
  std::vector<char> bytes(64 << 20);
  randombytes_buf(bytes.data(), bytes.size());
  std::ofstream(song, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  sync::SyncNode::Options options;
  options.endpoint.relay_urls = {relay_url()};
  options.endpoint.dns_server = "127.0.0.1:" + std::to_string(dns_port_);
  options.endpoint.dns_origin = "relay.test";
  auto a = sync::SyncNode::start(testkit::random_secret(), std::make_shared<OneFileProvider>(""), options).value();
  auto b = sync::SyncNode::start(testkit::random_secret(), std::make_shared<OneFileProvider>(song), options).value();
  ASSERT_TRUE(loop_.run(a->wait_until_online(2)));
  ASSERT_TRUE(loop_.run(b->wait_until_online(2)));
  auto lookup = net::AddressLookup::make(options.endpoint.dns_server, "relay.test");
  const auto b_id = net::EndpointId::parse(b->node_id()).value();
  for (int i = 0; i < 100 && !lookup->lookup_blocking(b_id); ++i) std::this_thread::sleep_for(20ms);

  const std::string ports = std::to_string(port_of(*a)) + ", " + std::to_string(port_of(*b));
  ASSERT_EQ(nft("table inet tavorin_block {\n chain input {\n  type filter hook input priority 0;\n  udp dport { " +
                ports + " } drop\n }\n}"),
            0);

  // Progress drives the test: at a quarter the kind is checked and the block
  // lifted; afterwards each report waits a little until the kind is direct,
  // so the switch happens while the transfer is still going.
  std::optional<std::string> kind_blocked, kind_after;
  bool lifted = false;
  int slowed = 0;
  auto kind_now = [&] {
    auto p = std::make_shared<std::promise<std::optional<std::string>>>();
    auto f = p->get_future();
    asio::co_spawn(loop_.executor(), a->connection_kind(b->node_id()),
                   [p](std::exception_ptr, std::optional<std::string> k) { p->set_value(std::move(k)); });
    return f.get();
  };
  auto progress = [&](uint64_t received, uint64_t total) {
    if (!lifted && received >= total / 4) {
      kind_blocked = kind_now();
      nft("delete table inet tavorin_block");
      lifted = true;
    } else if (lifted && kind_after != "direct") {
      kind_after = kind_now();
      std::this_thread::sleep_for(20ms);
      ++slowed;
    }
  };
  auto fetched = loop_.run(sync::fetch_song(a, "tavorin/sync/1", b->node_id(), "s1", dest, progress),
                           std::chrono::seconds(120));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_TRUE(lifted);
  EXPECT_EQ(kind_blocked, "relay");
  EXPECT_EQ(kind_after, "direct") << "after " << slowed << " slowed reports";
  std::ifstream copy(dest, std::ios::binary);
  std::vector<char> got((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == bytes) << "the song arrived changed";

  loop_.run(a->shutdown());
  loop_.run(b->shutdown());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavorin::relay::testing
