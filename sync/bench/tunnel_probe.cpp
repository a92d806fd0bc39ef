// tavorin-tunnel-probe: the plain TCP side of the tunnel benchmark, used the
// same way against a tunnel's local port and against its plain TCP peer.
//   drain PORT               read to the end; print bytes and seconds
//   rtt PORT COUNT           COUNT one-byte round trips; print microseconds each
//   send-server BYTES        listen on 127.0.0.1, print the port, send BYTES to
//                            the first connection, close
//   echo-server              listen on 127.0.0.1, print the port, echo the
//                            first connection until it ends
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/local_client.h"

using tavorin::testkit::LocalClient;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int drain(uint16_t port) {
  LocalClient client(port);
  std::vector<char> buffer(256 * 1024);
  uint64_t total = 0;
  auto start = Clock::now();
  for (;;) {
    ssize_t n = ::recv(client.fd(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
  }
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(total), seconds_since(start));
  return 0;
}

int rtt(uint16_t port, int count) {
  LocalClient client(port);
  char byte = 'x';
  auto round_trip = [&] {
    if (::send(client.fd(), &byte, 1, MSG_NOSIGNAL) != 1 || ::recv(client.fd(), &byte, 1, MSG_WAITALL) != 1) {
      std::fprintf(stderr, "round trip failed\n");
      std::exit(1);
    }
  };
  for (int i = 0; i < 100; ++i) round_trip();  // warm up
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) round_trip();
  std::printf("%.3f\n", seconds_since(start) * 1e6 / count);
  return 0;
}

int listen_once(sockaddr_in& addr) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  std::printf("%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  int connection = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  int one = 1;
  ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return connection;
}

int send_server(uint64_t bytes) {
  sockaddr_in addr;
  int connection = listen_once(addr);
  std::vector<char> chunk(256 * 1024, 'z');
  while (bytes > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, chunk.size()));
    ssize_t sent = ::send(connection, chunk.data(), n, MSG_NOSIGNAL);
    if (sent <= 0) break;
    bytes -= static_cast<uint64_t>(sent);
  }
  ::close(connection);
  return 0;
}

int echo_server() {
  sockaddr_in addr;
  int connection = listen_once(addr);
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0 || ::send(connection, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::close(connection);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "drain" && argc == 3) return drain(static_cast<uint16_t>(std::atoi(argv[2])));
  if (mode == "rtt" && argc == 4) return rtt(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  if (mode == "send-server" && argc == 3) return send_server(std::strtoull(argv[2], nullptr, 10));
  if (mode == "echo-server" && argc == 2) return echo_server();
  std::fprintf(stderr, "usage: tavorin-tunnel-probe drain PORT | rtt PORT COUNT | send-server BYTES | echo-server\n");
  return 2;
}
