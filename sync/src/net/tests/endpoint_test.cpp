// Real endpoints talking QUIC over loopback: handshakes and identity, ALPN,
// streams, closing.
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "net_test_support.h"

namespace tavorin::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::Loop;
using testing::loopback_address;
using testing::pattern;
using testing::random_secret;

const std::string kSync = "tavorin/sync/1";
const std::string kShare = "tavorin/share/1";

class EndpointTest : public ::testing::Test {
 protected:
  std::shared_ptr<Endpoint> bind(std::vector<std::string> alpns, SecretKey key = random_secret()) {
    auto ep = Endpoint::bind(loop.executor(), key, std::move(alpns));
    EXPECT_TRUE(ep.ok()) << (ep.ok() ? "" : ep.error().message());
    return ep.ok() ? *ep : nullptr;
  }

  Loop loop;
};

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

}  // namespace
}  // namespace tavorin::net
