// LocalClient: an ordinary blocking TCP client on 127.0.0.1, as a local
// program uses a service link's port. Reads wait at most a given time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tavorin::testkit {

class LocalClient {
 public:
  // What a read saw at the end: the peer's end of stream, a reset, or nothing
  // within the time allowed.
  enum class End { Eof, Reset, Timeout };

  explicit LocalClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~LocalClient() { close(); }
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Half-close: the other side sees the end of stream; reading goes on.
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // Reads exactly `count` bytes, or less if the stream ends or time runs out.
  std::string read_exactly(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    while (out.size() < count && read_some(out, count - out.size(), limit) > 0) {
    }
    return out;
  }

  // Reads until the stream ends (or is reset, or time runs out); `end` says which.
  std::string read_to_end(End* end, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    for (;;) {
      ssize_t n = read_some(out, 64 * 1024, limit);
      if (n > 0) continue;
      *end = n == 0 ? End::Eof : n == -2 ? End::Timeout : End::Reset;
      return out;
    }
  }

  int fd() const { return fd_; }

 private:
  // >0 bytes appended, 0 end of stream, -1 error, -2 timeout.
  ssize_t read_some(std::string& out, size_t most, std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready == 0) return -2;
    if (ready < 0) return -1;
    char buffer[64 * 1024];
    ssize_t n = ::recv(fd_, buffer, std::min(most, sizeof buffer), 0);
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
    return n < 0 ? -1 : n;
  }

  int fd_;
};

}  // namespace tavorin::testkit
