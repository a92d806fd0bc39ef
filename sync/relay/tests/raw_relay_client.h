// RawClient: a blocking TCP client that speaks the relay's frames by hand,
// as an attacker (or a test) would, from a loopback source address of its
// choosing.
#pragma once

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "net/relay/relay_channel.h"
#include "net/relay/relay_protocol.h"

namespace tavorin::relay::testing {

struct RawClient {
  // Its own io_context unless given one: many clients in one process share
  // one, as each context holds descriptors of its own.
  std::shared_ptr<asio::io_context> io;
  asio::ip::tcp::socket socket;

  explicit RawClient(uint16_t port, const char* from = nullptr,
                     std::shared_ptr<asio::io_context> shared = std::make_shared<asio::io_context>())
      : io(std::move(shared)), socket(*io) {
    if (from) {
      socket.open(asio::ip::tcp::v4());
      socket.bind({asio::ip::make_address(from), 0});
    }
    socket.connect({asio::ip::address_v4::loopback(), port});
    socket.set_option(asio::ip::tcp::no_delay(true));
  }
  net::relay::Frame read() {
    std::array<uint8_t, net::relay::kHeaderSize> h;
    asio::read(socket, asio::buffer(h));
    auto header = net::relay::parse_header(h).value();
    net::relay::Frame f{header.type, std::vector<uint8_t>(header.length)};
    asio::read(socket, asio::buffer(f.payload));
    return f;
  }
  void write(const std::vector<uint8_t>& frame) { asio::write(socket, asio::buffer(frame)); }
  net::relay::Challenge challenge() { return net::relay::parse_challenge(read().payload).value().challenge; }
  // Answers the challenge with `key` for the relay at `url`; true on AuthOk.
  // The Observed frame that follows AuthOk is read too, into `observed`.
  bool login(const net::SecretKey& key, const std::string& url) {
    write(net::relay::auth_frame(key, challenge(), url));
    if (read().type != net::relay::FrameType::AuthOk) return false;
    auto next = read();
    if (next.type != net::relay::FrameType::Observed) return false;
    observed = net::relay::parse_observed(next.payload).value();
    return true;
  }
  std::optional<net::IpAddr> observed;
};

}  // namespace tavorin::relay::testing
