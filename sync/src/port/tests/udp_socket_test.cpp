// The UDP socket over real loopback sockets: what the endpoint's reading
// relies on. A turn reads at most a bounded number of batches and then
// waits for the socket again, so a wait begun while a datagram is already
// queued must end at once, even when the reactor saw that datagram arrive
// while nobody was waiting (epoll reports edges).
#include "port/udp_socket.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tavorin::port::ReceivedDatagrams;
using tavorin::port::UdpSocket;

class UdpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = UdpSocket::bind(io_.get_executor());
    ASSERT_TRUE(bound) << bound.error().message;
    socket_ = std::move(*bound);
    sender_.open(asio::ip::udp::v4());
  }

  void send(const std::string& text) {
    sender_.send_to(asio::buffer(text), {asio::ip::make_address("127.0.0.1"), socket_->port()});
  }

  std::vector<std::string> receive() {
    std::vector<std::string> got;
    socket_->receive([&](const ReceivedDatagrams& d) {
      for (size_t at = 0; at < d.size; at += d.segment)
        got.emplace_back(reinterpret_cast<const char*>(d.data + at), std::min(d.segment, d.size - at));
    });
    return got;
  }

  // Runs the reactor with no wait on the socket for a while, so that it takes
  // (and, edge-triggered, forgets) the readiness of whatever arrived.
  void run_without_waiting() {
    asio::steady_timer idle(io_, 20ms);
    idle.async_wait([](std::error_code) {});
    io_.run_for(100ms);
    io_.restart();
  }

  // Whether a wait begun now ends (with success) within `limit`.
  bool wait_ends(std::chrono::milliseconds limit = 2s) {
    auto ended = std::make_shared<bool>(false);
    socket_->async_wait_readable([ended](std::error_code ec) { *ended = !ec; });
    for (auto waited = 0ms; waited < limit && !*ended; waited += 10ms) io_.run_for(10ms);
    io_.restart();
    return *ended;
  }

  asio::io_context io_;
  std::unique_ptr<UdpSocket> socket_;
  asio::ip::udp::socket sender_{io_};
};

TEST_F(UdpSocketTest, AWaitEndsAtOnceForADatagramAlreadyQueued) {
  send("first");
  ASSERT_TRUE(wait_ends());
  EXPECT_EQ(receive(), std::vector<std::string>{"first"});

  // The second datagram arrives while nobody waits, and the reactor sees it
  // come (and forgets it); a wait begun afterwards still finds it.
  send("second");
  run_without_waiting();
  ASSERT_TRUE(wait_ends());
  EXPECT_EQ(receive(), std::vector<std::string>{"second"});

  // With nothing queued, a wait does not end.
  EXPECT_TRUE(receive().empty());
  EXPECT_FALSE(wait_ends(200ms));
}

}  // namespace
