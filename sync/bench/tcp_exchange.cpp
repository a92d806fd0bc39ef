// The peer of the catalog benchmark: COUNT request/response exchanges over
// one plain TCP connection on loopback, each a small length-prefixed request
// answered by a RESPONSE_BYTES body behind its 4-byte length, as a catalog
// answer travels. Prints "<requests/s>".
// Usage: tcp_exchange RESPONSE_BYTES COUNT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::exit(1);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void read_all(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n <= 0) std::exit(1);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void frame(int fd, const std::string& body) {
  uint32_t length = htonl(static_cast<uint32_t>(body.size()));
  write_all(fd, reinterpret_cast<const char*>(&length), 4);
  write_all(fd, body.data(), body.size());
}

std::string read_frame(int fd) {
  uint32_t length;
  read_all(fd, reinterpret_cast<char*>(&length), 4);
  std::string body(ntohl(length), '\0');
  read_all(fd, body.data(), body.size());
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  size_t response_bytes = std::strtoul(argv[1], nullptr, 10);
  long count = std::strtol(argv[2], nullptr, 10);

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  std::thread answerer([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    std::string response(response_bytes, 'x');
    for (long i = 0; i < count; ++i) {
      read_frame(fd);
      frame(fd, response);
    }
    ::close(fd);
  });

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request = R"({"type":"catalog","unsplit":true})";
  auto started = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    frame(fd, request);
    read_frame(fd);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  answerer.join();
  std::printf("%.1f\n", static_cast<double>(count) / seconds);
  return 0;
}
