// Direct UDP between two endpoints blocked by nftables: the connection runs
// over the relay; once the block is lifted it moves to the direct path while a
// transfer is in progress, and the transfer goes on intact to its end. Runs in a
// network namespace of its own (run_in_netns.sh).
#include <gtest/gtest.h>

#include <cstdlib>

#include "relay/tests/relay_fixture.h"

namespace tavorin::relay::testing {
namespace {

using net::PathKind;

void nft(const std::string& script) {
  const std::string command = "nft -f - <<'END'\n" + script + "\nEND";
  ASSERT_EQ(std::system(command.c_str()), 0) << script;
}

class PathSwitchTest : public RelayFixture {
 protected:
  void block_udp(uint16_t a, uint16_t b) {
    nft("table inet tavorin_block {\n chain input {\n  type filter hook input priority 0;\n  udp dport { " +
        std::to_string(a) + ", " + std::to_string(b) + " } drop\n }\n}");
  }
  void lift_block() { nft("delete table inet tavorin_block"); }
};

TEST_F(PathSwitchTest, TransferSurvivesTheMoveFromRelayToDirect) {
  auto a = bind(false), b = bind(false);
  ASSERT_TRUE(online_within(*a, 2s));
  ASSERT_TRUE(online_within(*b, 2s));
  block_udp(a->port(), b->port());

  // a knows b's direct address, which does not answer, and its relay.
  net::PeerAddress address(b->id(), {net::RelayUrl{relay_url()},
                                     net::IpAddr(asio::ip::make_address("127.0.0.1"), b->port())});
  auto [dialled, accepted] = loop_.run(a->connect(address, kSync) && b->accept());
  ASSERT_TRUE(dialled) << dialled.error().message();
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(dialled->path_kind(), PathKind::Relay);

  // The sender goes on until both sides are direct and 8 MiB more went
  // that way, then ends the stream; every byte is checked.
  constexpr size_t kChunk = 256 << 10, kLiftAt = 8 << 20, kAfterSwitch = 8 << 20, kCap = size_t{4} << 30;
  const auto chunk = testkit::pattern(kChunk, 3);
  std::atomic<bool> lifted = false, switched = false;
  std::atomic<size_t> received_at_switch = 0, received_total = 0;
  auto send = [&]() -> asio::awaitable<bool> {
    auto s = co_await dialled->open_bi();
    if (!s) co_return false;
    size_t sent = 0;
    while (!(switched && received_total - received_at_switch >= kAfterSwitch) && sent < kCap) {
      if (!co_await s->send.write_all(chunk)) co_return false;
      sent += kChunk;
    }
    co_return (co_await s->send.finish()).ok() && sent < kCap;
  };
  auto receive = [&]() -> asio::awaitable<bool> {
    auto s = co_await accepted->accept_bi();
    if (!s) co_return false;
    std::vector<uint8_t> buffer(kChunk);
    size_t have = 0;
    while (true) {
      auto n = co_await s->recv.read_some(buffer);
      if (!n) co_return false;
      if (*n == 0) co_return true;
      for (size_t i = 0; i < *n; ++i)
        if (buffer[i] != chunk[(have + i) % kChunk]) co_return false;
      have += *n;
      received_total = have;
      if (have >= kLiftAt && !lifted.exchange(true)) {
        EXPECT_EQ(dialled->path_kind(), PathKind::Relay) << "still blocked";
        lift_block();
      }
      if (lifted && !switched && dialled->path_kind() == PathKind::Direct &&
          accepted->path_kind() == PathKind::Direct) {
        received_at_switch = have;
        switched = true;
      }
    }
  };
  auto [sent, received] = loop_.run(send() && receive(), std::chrono::seconds(120));
  EXPECT_TRUE(sent);
  EXPECT_TRUE(received);
  EXPECT_TRUE(lifted);
  EXPECT_TRUE(switched);
  EXPECT_EQ(dialled->path_kind(), PathKind::Direct);
  EXPECT_EQ(accepted->path_kind(), PathKind::Direct);
  EXPECT_FALSE(dialled->close_reason());
}

}  // namespace
}  // namespace tavorin::relay::testing
