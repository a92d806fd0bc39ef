// A whole relay session, the relay's side: the bytes a client sends, from the
// answer to the challenge on, fed to a real relay server over an in-memory
// connection, with a second, well-behaved client logged in beside it so that
// datagrams have somewhere to go. The first input byte chooses how the fuzzed
// client starts:
//   bit 0  it answers the challenge properly (with key 0x0a...), and the
//          rest of the input follows as frames of a logged-in client
//   bit 1  it also publishes a valid, fresh address record first
// The second client's id is that of key 0x0b... (seeds address it).
// Nothing crashes, and the relay's queue stays within its bound.
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "net/fuzz/memory_channel.h"
#include "net/lookup/address_record.h"
#include "net/relay/relay_protocol.h"
#include "relay/relay_server.h"

using namespace tavorin;
using net::fuzzing::MemoryChannel;
using net::relay::FrameType;

namespace {

net::SecretKey key(uint8_t fill) {
  net::SecretKey k;
  k.fill(fill);
  return k;
}

void pump(asio::io_context& io) {
  io.restart();
  for (int i = 0; i < 100000 && io.poll() > 0; ++i) {
  }
}

// Answers the relay's challenge with `secret` as soon as it arrives.
void answer_challenges(const std::shared_ptr<MemoryChannel::Wire>& wire, net::SecretKey secret, std::string url,
                       std::vector<uint8_t> then) {
  std::weak_ptr<MemoryChannel::Wire> weak = wire;
  wire->sink = [weak, secret, url, then, answered = false](std::span<const uint8_t> bytes) mutable {
    auto w = weak.lock();
    if (!w || answered || bytes.size() < net::relay::kHeaderSize) return;
    if (bytes[0] != static_cast<uint8_t>(FrameType::Challenge)) return;
    auto challenge = net::relay::parse_challenge(bytes.subspan(net::relay::kHeaderSize));
    if (!challenge) return;
    answered = true;
    w->give(net::relay::auth_frame(secret, challenge->challenge, url));
    w->give(then);
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  relay::RelayServerConfig config;
  config.listen = {{asio::ip::address_v4::loopback(), 0}};
  config.plain_tcp = true;
  config.client_queue_bytes = 64 << 10;
  auto server = relay::RelayServer::start(io.get_executor(), std::move(config));
  if (!server) return 0;
  const std::string url = "tcp://127.0.0.1:" + std::to_string((*server)->tcp_endpoints().front().port());
  const asio::ip::tcp::endpoint somewhere(asio::ip::make_address("192.0.2.1"), 40000);
  const asio::ip::tcp::endpoint elsewhere(asio::ip::make_address("198.51.100.1"), 40001);

  auto quiet = std::make_shared<MemoryChannel::Wire>(io.get_executor());
  answer_challenges(quiet, key(0x0b), url, {});
  (*server)->adopt(std::make_unique<MemoryChannel>(quiet), elsewhere);
  pump(io);

  auto fuzzed = std::make_shared<MemoryChannel::Wire>(io.get_executor());
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    std::vector<uint8_t> then;
    if (data[0] & 2) {
      auto record = net::AddressRecord::sign(key(0x0a), url, {}, net::record_time_now());
      if (record) then = net::relay::text_frame(FrameType::Publish, record->to_text());
    }
    then.insert(then.end(), rest.begin(), rest.end());
    answer_challenges(fuzzed, key(0x0a), url, then);
  } else {
    fuzzed->give(rest);
  }
  (*server)->adopt(std::make_unique<MemoryChannel>(fuzzed), somewhere);
  pump(io);
  if (auto stats = (*server)->stats(); stats.queued_bytes > 2 * (64u << 10)) std::abort();
  fuzzed->finish();
  pump(io);
  (*server)->stop();
  quiet->finish();
  pump(io);
  return 0;
}
