// One stream between two endpoints of this layer on loopback, through a UDP
// proxy that drops a random LOSS percent of the datagrams in each direction
// and holds every datagram for half of DELAY_MS in each direction (the round
// trip grows by DELAY_MS), with the given congestion control on both sides.
// The receiver reads for SECONDS from the moment it asks for the bytes and
// prints "<bytes> <seconds>" for sync/bench/congestion.sh.
// Usage: tavorin-congestion-bench cubic|bbr|bbr2 LOSS DELAY_MS SECONDS [MAX_ACK_DELAY_US]
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint.h"

namespace {

using namespace tavorin::net;
using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 1 << 20;

SecretKey random_key() {
  SecretKey key;
  randombytes_buf(key.data(), key.size());
  return key;
}

int udp_socket_on_loopback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The lossy, slow link: datagrams from the client arrive at `front` and leave
// through `back` (connected to the server), answers go the other way. Each
// direction is a queue in arrival order, so a constant delay keeps the order.
class LossyProxy {
 public:
  LossyProxy(uint16_t server_port, double loss, std::chrono::microseconds one_way)
      : loss_(loss), one_way_(one_way), front_(udp_socket_on_loopback()), back_(udp_socket_on_loopback()) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(server_port);
    ::connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof server);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyProxy() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  LossyProxy(const LossyProxy&) = delete;
  LossyProxy& operator=(const LossyProxy&) = delete;

  uint16_t port() const { return port_of(front_); }

 private:
  struct Datagram {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };

  void run() {
    while (!stop_) {
      wait_for_datagrams();
      receive(front_, towards_server_, true);
      receive(back_, towards_client_, false);
      send_due(towards_server_, back_, false);
      send_due(towards_client_, front_, true);
    }
  }

  void wait_for_datagrams() {
    auto timeout = std::chrono::milliseconds(20);
    for (auto* queue : {&towards_server_, &towards_client_}) {
      if (queue->empty()) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue->front().due - Clock::now());
      timeout = std::max(std::chrono::milliseconds(0), std::min(timeout, left));
    }
    pollfd fds[] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(timeout.count()));
  }

  void receive(int fd, std::deque<Datagram>& queue, bool from_client) {
    uint8_t buffer[65536];
    for (int i = 0; i < 256; ++i) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) return;
      if (from_client) client_ = from;
      if (drop_(random_) < loss_) continue;
      queue.push_back({Clock::now() + one_way_, std::vector<uint8_t>(buffer, buffer + n)});
    }
  }

  void send_due(std::deque<Datagram>& queue, int fd, bool to_client) {
    auto now = Clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      const auto& bytes = queue.front().bytes;
      if (to_client) {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
      } else {
        ::send(fd, bytes.data(), bytes.size(), 0);
      }
      queue.pop_front();
    }
  }

  const double loss_;
  const std::chrono::microseconds one_way_;
  const int front_, back_;
  sockaddr_in client_{};
  std::deque<Datagram> towards_server_, towards_client_;
  std::mt19937_64 random_{std::random_device{}()};
  std::uniform_real_distribution<double> drop_{0.0, 1.0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

asio::awaitable<void> send_until_closed(std::shared_ptr<Endpoint> server) {
  auto connection = co_await server->accept();
  if (!connection) co_return;
  auto stream = co_await connection->accept_bi();
  if (!stream) co_return;
  (void)co_await stream->recv.read_to_end(16);
  std::vector<uint8_t> block(kBlock, 0x5a);
  while (co_await stream->send.write_all(block)) {
  }
}

struct Received {
  size_t bytes = 0;
  double seconds = 0;
};

asio::awaitable<Received> receive_for(std::shared_ptr<Endpoint> client, PeerAddress server,
                                      std::chrono::duration<double> limit) {
  Received got;
  auto connection = co_await client->connect(server, "bench");
  if (!connection) {
    std::fprintf(stderr, "connect: %s\n", connection.error().message().c_str());
    co_return got;
  }
  auto stream = co_await connection->open_bi();
  if (!stream) co_return got;
  std::vector<uint8_t> go = {'g', 'o'};
  auto started = Clock::now();
  (void)co_await stream->send.write_all(go);
  (void)co_await stream->send.finish();
  std::vector<uint8_t> buffer(kBlock);
  while (Clock::now() - started < limit) {
    auto n = co_await stream->recv.read_some(buffer);
    if (!n || *n == 0) break;
    got.bytes += *n;
  }
  got.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  connection->close(0, "done");
  co_return got;
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, CongestionControl> algorithms = {
      {"cubic", CongestionControl::kCubic}, {"bbr", CongestionControl::kBbr}, {"bbr2", CongestionControl::kBbr2}};
  if ((argc != 5 && argc != 6) || !algorithms.contains(argv[1]) || sodium_init() < 0) {
    std::fprintf(stderr, "usage: %s cubic|bbr|bbr2 LOSS DELAY_MS SECONDS [MAX_ACK_DELAY_US]\n", argv[0]);
    return 2;
  }
  const double loss = std::strtod(argv[2], nullptr) / 100.0;
  const auto one_way = std::chrono::microseconds(std::strtol(argv[3], nullptr, 10) * 500);
  const std::chrono::duration<double> limit(std::strtod(argv[4], nullptr));

  EndpointConfig config;
  config.quic.congestion_control = algorithms.at(argv[1]);
  if (argc == 6) config.quic.max_ack_delay = std::chrono::microseconds(std::strtol(argv[5], nullptr, 10));
  asio::io_context server_io, client_io;
  auto server = Endpoint::bind(server_io.get_executor(), random_key(), {"bench"}, config);
  auto client = Endpoint::bind(client_io.get_executor(), random_key(), {}, config);
  if (!server || !client) return 1;
  LossyProxy proxy((*server)->port(), loss, one_way);
  PeerAddress address((*server)->id(), {IpAddr(asio::ip::make_address("127.0.0.1"), proxy.port())});

  asio::co_spawn(server_io, send_until_closed(*server), asio::detached);
  auto server_work = asio::make_work_guard(server_io);
  std::thread server_thread([&] { server_io.run(); });
  Received got;
  auto measure = [&](std::shared_ptr<Endpoint> ep) -> asio::awaitable<void> {
    got = co_await receive_for(ep, address, limit);
    co_await ep->close();
  };
  asio::co_spawn(client_io, measure(*client), asio::detached);
  client_io.run();
  server_work.reset();
  asio::co_spawn(server_io, (*server)->close(), asio::detached);
  server_thread.join();
  if (got.seconds <= 0) return 1;
  std::printf("%zu %.3f\n", got.bytes, got.seconds);
  return 0;
}
