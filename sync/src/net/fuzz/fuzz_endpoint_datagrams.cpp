// The endpoint's handling of datagrams anyone can send it: routing by
// connection ID, first packets of new connections (Retry and the limits),
// stateless resets, path probes, mapping answers nobody asked for, and the
// close reason a peer sends back. A client and a server endpoint talk over
// an in-memory wire; the input is a script of what else happens, one step
// after another, each step an op byte, a length byte and that many bytes:
//   0  the bytes arrive at the server from a stranger's address
//   1  the bytes arrive at the client as if from the server
//   2  the client dials the server; the handshake runs over the wire
//   3  the server closes what it accepted: a code byte, then the reason
//   4  the next datagram on the wire has the byte at (first byte) flipped
//   5  the bytes, as a path probe to the server for the client's connection
// Whatever happens, nothing crashes, and a reason read back is the peer's.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/endpoint.h"
#include "net/path_probe.h"

using namespace tavorin;

namespace {

struct Wire {
  std::optional<size_t> flip_at;  // corrupts the next datagram carried
};

// One end of the wire: what the other end sends to this address arrives
// here; anything sent elsewhere is lost.
class WireSocket final : public port::UdpSocket {
 public:
  WireSocket(asio::any_io_executor executor, port::SockAddr local, Wire& wire)
      : executor_(executor), local_(local), wire_(wire) {}
  void connect(WireSocket* peer) { peer_ = peer; }

  void arrive(std::vector<uint8_t> bytes, const port::SockAddr& from) {
    if (closed_) return;
    inbox_.push_back({std::move(bytes), from});
    if (reader_) asio::post(executor_, [h = std::exchange(reader_, nullptr)] { h({}); });
  }

  uint16_t port() const override { return local_.to_endpoint().port(); }
  bool dual_stack() const override { return false; }
  const port::SockAddr& local() const override { return local_; }
  size_t receive(const std::function<void(const port::ReceivedDatagrams&)>& each) override {
    size_t n = 0;
    while (!inbox_.empty() && n < 8) {
      auto [bytes, from] = std::move(inbox_.front());
      inbox_.pop_front();
      each({bytes.data(), bytes.size(), bytes.size(), &from});
      ++n;
    }
    return n;
  }
  size_t send(std::span<const port::SendRun> runs) override {
    for (const auto& run : runs) {
      if (!peer_ || !(*run.to == peer_->local_)) continue;
      for (size_t at = 0; at < run.size; at += run.segment) {
        std::vector<uint8_t> bytes(run.data + at, run.data + std::min(run.size, at + run.segment));
        if (wire_.flip_at && !bytes.empty()) bytes[*std::exchange(wire_.flip_at, std::nullopt) % bytes.size()] ^= 0x20;
        peer_->arrive(std::move(bytes), local_);
      }
    }
    return runs.size();
  }
  size_t max_segments() const override { return 1; }
  void async_wait_readable(std::function<void(std::error_code)> handler) override {
    if (closed_) return;
    if (!inbox_.empty()) return asio::post(executor_, [handler] { handler({}); });
    reader_ = std::move(handler);
  }
  void async_wait_writable(std::function<void(std::error_code)> handler) override {
    asio::post(executor_, [handler] { handler({}); });
  }
  void close() override {
    closed_ = true;
    if (reader_) asio::post(executor_, [h = std::exchange(reader_, nullptr)] { h(asio::error::operation_aborted); });
  }

 private:
  asio::any_io_executor executor_;
  port::SockAddr local_;
  Wire& wire_;
  WireSocket* peer_ = nullptr;
  std::deque<std::pair<std::vector<uint8_t>, port::SockAddr>> inbox_;
  std::function<void(std::error_code)> reader_;
  bool closed_ = false;
};

port::SockAddr address(const char* ip, uint16_t port) { return port::SockAddr::from({asio::ip::make_address(ip), port}); }

net::SecretKey key(uint8_t fill) {
  net::SecretKey k;
  k.fill(fill);
  return k;
}

asio::awaitable<void> accept_all(std::shared_ptr<net::Endpoint> server, std::vector<net::Connection>& accepted) {
  for (;;) {
    auto c = co_await server->accept();
    if (!c) co_return;
    accepted.push_back(*c);
  }
}

asio::awaitable<void> dial(std::shared_ptr<net::Endpoint> client, net::PeerAddress to,
                           std::vector<net::Connection>& dialled) {
  auto connection = co_await client->connect(to, "f");
  if (connection) dialled.push_back(*connection);
}

void pump(asio::io_context& io) {
  io.restart();
  for (int i = 0; i < 10000 && io.poll() > 0; ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  Wire wire;
  const auto client_at = address("127.0.0.1", 1000), server_at = address("127.0.0.1", 2000);
  const auto stranger_at = address("127.0.0.9", 5000);
  auto client_socket = std::make_unique<WireSocket>(io.get_executor(), client_at, wire);
  auto server_socket = std::make_unique<WireSocket>(io.get_executor(), server_at, wire);
  WireSocket* client_wire = client_socket.get();
  WireSocket* server_wire = server_socket.get();
  client_wire->connect(server_wire);
  server_wire->connect(client_wire);
  net::EndpointConfig config;
  config.incoming.retry_above = 2;  // so that Retry is reached too
  auto server = net::Endpoint::bind(io.get_executor(), key(1), {"f"}, config, std::move(server_socket));
  auto client = net::Endpoint::bind(io.get_executor(), key(2), {}, {}, std::move(client_socket));
  if (!server || !client) return 0;

  std::vector<net::Connection> accepted, dialled;
  asio::co_spawn(io, accept_all(*server, accepted), asio::detached);
  const net::PeerAddress server_address((*server)->id(), {server_at.to_endpoint()});

  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t op = data[at] % 6;
    const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
    std::vector<uint8_t> bytes(data + at + 2, data + at + 2 + n);
    at += 2 + n;
    switch (op) {
      case 0: server_wire->arrive(bytes, stranger_at); break;
      case 1: client_wire->arrive(bytes, server_at); break;
      case 2: asio::co_spawn(io, dial(*client, server_address, dialled), asio::detached); break;
      case 3: {
        const uint64_t code = bytes.empty() ? 0 : bytes[0];
        const std::string reason(bytes.begin() + (bytes.empty() ? 0 : 1), bytes.end());
        for (auto& c : accepted) c.close(code, reason);
        break;
      }
      case 4: wire.flip_at = bytes.empty() ? 0 : bytes[0]; break;
      case 5: {
        net::ProbeNonce nonce{};
        std::copy_n(bytes.begin(), std::min(bytes.size(), nonce.size()), nonce.begin());
        ngtcp2_cid cid{};
        cid.datalen = net::kProbeCidLength;
        std::copy_n(bytes.begin(), std::min(bytes.size(), size_t{16}), cid.data);
        auto probe = net::path_probe(cid, nonce);
        server_wire->arrive({probe.begin(), probe.end()}, client_at);
        break;
      }
    }
    pump(io);
  }
  for (auto& c : dialled) {
    if (auto reason = c.close_reason()) (void)reason->to_string();
  }
  asio::co_spawn(io, (*client)->close(), asio::detached);
  asio::co_spawn(io, (*server)->close(), asio::detached);
  pump(io);
  return 0;
}
