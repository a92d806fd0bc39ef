// A fixture for tests of one connection over real endpoints on loopback: a
// client endpoint has dialled a server endpoint, and both ends are open.
#pragma once

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <optional>

#include "net/endpoint.h"
#include "testkit/net_loop.h"

namespace tavorin::net {

class ConnectedPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace asio::experimental::awaitable_operators;
    auto s = Endpoint::bind(loop.executor(), testkit::random_secret(), {"pair"});
    auto c = Endpoint::bind(loop.executor(), testkit::random_secret(), {});
    ASSERT_TRUE(s.ok() && c.ok());
    server = *s;
    client = *c;
    auto [dialled, accepted] = loop.run(client->connect(testkit::loopback_address(*server), "pair") && server->accept());
    ASSERT_TRUE(dialled.ok() && accepted.ok());
    writer.emplace(std::move(*dialled));
    reader.emplace(std::move(*accepted));
  }

  testkit::Loop loop;
  std::shared_ptr<Endpoint> server, client;
  std::optional<Connection> writer, reader;  // the client's end, the server's end
};

}  // namespace tavorin::net
