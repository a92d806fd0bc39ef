// A whole relay session, the client's side: the input is everything a relay
// sends the endpoint's relay client, from the challenge on (the verdict,
// datagrams from others, Pings and anything else), over an in-memory
// connection. What the client hands on goes where the endpoint's relay link
// puts it: each sender's key through the stand-in table. Meanwhile the
// client publishes a record and sends datagrams of its own. Nothing crashes,
// and the table of senders keeps its bound.
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "net/fuzz/memory_channel.h"
#include "net/relay/relay_client.h"
#include "net/relay/stand_ins.h"

using namespace tavorin;
using net::fuzzing::MemoryChannel;

namespace {

void pump(asio::io_context& io) {
  io.restart();
  for (int i = 0; i < 100000 && io.poll() > 0; ++i) {
  }
}

asio::awaitable<net::Result<std::unique_ptr<net::relay::RelayChannel>>> dial_once(
    std::shared_ptr<MemoryChannel::Wire> wire, std::shared_ptr<bool> dialled) {
  if (*dialled) co_return net::Error("the relay is gone");
  *dialled = true;
  co_return std::unique_ptr<net::relay::RelayChannel>(std::make_unique<MemoryChannel>(wire));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  auto wire = std::make_shared<MemoryChannel::Wire>(io.get_executor());
  size_t written = 0;
  wire->sink = [&written](std::span<const uint8_t> bytes) { written += bytes.size(); };
  wire->give({data, size});
  wire->finish();

  auto stand_ins = std::make_shared<net::StandIns>(64);
  net::RelayClientHandlers handlers;
  handlers.on_datagram = [stand_ins](const net::relay::PeerKey& from, std::span<const uint8_t>) {
    auto id = net::EndpointId::from_bytes(from);
    if (id) (void)stand_ins->address_of(*id, net::StandIns::Clock::now());
    if (stand_ins->size() > 64) std::abort();
  };
  net::SecretKey secret;
  secret.fill(0x0c);
  auto dialled = std::make_shared<bool>(false);
  net::RelayClient::Dialer dialer = [wire, dialled](const std::string&) { return dial_once(wire, dialled); };
  auto client = net::RelayClient::start(io.get_executor(), secret, {"tcp://127.0.0.1:1"}, handlers, {}, dialer);
  client->publish("v=tav1 t=1 s=00");
  net::EndpointId someone = net::EndpointId::of_secret(secret);
  const std::vector<uint8_t> datagram(1200, 0x42);
  for (int i = 0; i < 8; ++i) client->send(someone, datagram);
  pump(io);
  client->close();
  pump(io);
  return 0;
}
