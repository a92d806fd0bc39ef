// Moves one large stream over loopback and prints "<bytes> <seconds> <cpu
// seconds>" for sync/bench/net.sh, which compares it with its peers.
//   tavorin-net-bench quic BYTES [FILE]  two endpoints of this layer, one
//       thread each, the sender writing 1 MiB blocks without a copy
//       (write_shared); with FILE the receiver also writes every piece to FILE
//       and fsyncs it before the clock stops, the file work of a song
//       download without its hashing (transfer.sh's fair peer). Two more
//       figures follow: the CPU seconds of the sending and of the receiving
//       thread (the sender's include the loopback delivery its sends do in
//       the kernel), which say which side sets the pace
//   tavorin-net-bench tcp BYTES          a plain TCP copy in 1 MiB blocks
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/endpoint.h"

namespace {

using namespace tavorin::net;
constexpr size_t kBlock = 1 << 20;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of one thread so far.
double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

SecretKey random_key() {
  SecretKey key;
  randombytes_buf(key.data(), key.size());
  return key;
}

asio::awaitable<void> serve(std::shared_ptr<Endpoint> server, size_t total) {
  auto connection = co_await server->accept();
  if (!connection) co_return;
  auto stream = co_await connection->accept_bi();
  if (!stream) co_return;
  (void)co_await stream->recv.read_to_end(16);
  // Whole blocks go without a copy (the stream holds the block until they
  // are acknowledged); a last partial block is copied.
  auto block = std::make_shared<const std::vector<uint8_t>>(kBlock, 0x5a);
  for (size_t sent = 0; sent < total; sent += kBlock) {
    const size_t size = std::min(kBlock, total - sent);
    Result<void> written;
    if (size == kBlock) written = co_await stream->send.write_shared(block);
    else written = co_await stream->send.write_all(std::span<const uint8_t>(*block).first(size));
    if (!written) co_return;
  }
  (void)co_await stream->send.finish();
  (void)co_await stream->send.stopped();
}

// Where the receiver puts the bytes: nowhere, or a file written as they come
// and made durable at the end.
class Sink {
 public:
  explicit Sink(const std::string& path) {
    if (!path.empty()) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  ~Sink() {
    if (fd_ >= 0) ::close(fd_);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  bool failed() const { return fd_ == -1; }

  // Only called when !failed().
  bool write(std::span<const uint8_t> piece) {
    if (fd_ == kNone) return true;
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n <= 0) return false;
      piece = piece.subspan(static_cast<size_t>(n));
    }
    return true;
  }

  bool sync() { return fd_ == kNone || ::fsync(fd_) == 0; }

 private:
  static constexpr int kNone = -2;
  int fd_ = kNone;
};

asio::awaitable<size_t> fetch(std::shared_ptr<Endpoint> client, PeerAddress server, Sink& sink) {
  auto connection = co_await client->connect(server, "bench");
  if (!connection) {
    std::fprintf(stderr, "connect: %s\n", connection.error().message().c_str());
    co_return 0;
  }
  auto stream = co_await connection->open_bi();
  if (!stream) co_return 0;
  std::vector<uint8_t> go = {'g', 'o'};
  (void)co_await stream->send.write_all(go);
  (void)co_await stream->send.finish();
  std::vector<uint8_t> buffer(kBlock);
  size_t received = 0;
  for (;;) {
    auto n = co_await stream->recv.read_some(buffer);
    if (!n) {
      std::fprintf(stderr, "reading the stream: %s\n", n.error().message().c_str());
      break;
    }
    if (*n == 0) break;
    if (!sink.write(std::span<const uint8_t>(buffer).first(*n))) co_return 0;
    received += *n;
  }
  if (!sink.sync()) co_return 0;
  connection->close(0, "done");
  co_return received;
}

int quic(size_t total, const std::string& path) {
  if (sodium_init() < 0) return 1;
  Sink sink(path);
  if (sink.failed()) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    return 1;
  }
  asio::io_context server_io, client_io;
  auto server = Endpoint::bind(server_io.get_executor(), random_key(), {"bench"});
  auto client = Endpoint::bind(client_io.get_executor(), random_key(), {});
  if (!server || !client) return 1;
  PeerAddress address((*server)->id(), {IpAddr(asio::ip::make_address("127.0.0.1"), (*server)->port())});
  asio::co_spawn(server_io, serve(*server, total), asio::detached);
  auto server_work = asio::make_work_guard(server_io);
  std::thread server_thread([&] { server_io.run(); });

  const pthread_t sender = server_thread.native_handle(), receiver = pthread_self();
  double cpu0 = cpu_seconds();
  const double sender0 = thread_cpu_seconds(sender), receiver0 = thread_cpu_seconds(receiver);
  auto t0 = std::chrono::steady_clock::now();
  size_t got = 0;
  double seconds = 0, cpu = 0, sender_cpu = 0, receiver_cpu = 0;
  auto measure = [&](std::shared_ptr<Endpoint> ep) -> asio::awaitable<void> {
    got = co_await fetch(ep, address, sink);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpu_seconds() - cpu0;
    sender_cpu = thread_cpu_seconds(sender) - sender0;
    receiver_cpu = thread_cpu_seconds(receiver) - receiver0;
    co_await ep->close();
  };
  asio::co_spawn(client_io, measure(*client), asio::detached);
  client_io.run();

  server_work.reset();
  asio::co_spawn(server_io, (*server)->close(), asio::detached);
  server_thread.join();
  if (got != total) {
    std::fprintf(stderr, "received %zu of %zu bytes\n", got, total);
    return 1;
  }
  std::printf("%zu %.3f %.3f %.3f %.3f\n", got, seconds, cpu, sender_cpu, receiver_cpu);
  return 0;
}

int tcp(size_t total) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0) return 1;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  std::thread sender([&] {
    int s = accept(listener, nullptr, nullptr);
    std::vector<char> block(kBlock, 0x5a);
    for (size_t sent = 0; sent < total;) {
      ssize_t n = write(s, block.data(), std::min(kBlock, total - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(s);
  });
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) return 1;
  std::vector<char> buffer(kBlock);
  size_t got = 0;
  for (;;) {
    ssize_t n = read(c, buffer.data(), buffer.size());
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  sender.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  close(c);
  close(listener);
  if (got != total) return 1;
  std::printf("%zu %.3f %.3f\n", got, seconds, cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s quic BYTES [FILE] | tcp BYTES\n", argv[0]);
    return 2;
  }
  size_t total = std::strtoull(argv[2], nullptr, 10);
  std::string mode = argv[1];
  if (mode == "quic") return quic(total, argc == 4 ? argv[3] : "");
  if (mode == "tcp" && argc == 3) return tcp(total);
  return 2;
}
