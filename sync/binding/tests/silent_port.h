// SilentPort: a UDP socket on loopback that takes datagrams and never
// answers, a device that has gone quiet at its address. Winsock on Windows,
// BSD sockets elsewhere.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <stdexcept>
#include <string>

namespace node_host {

class SilentPort {
 public:
  SilentPort() {
#ifdef _WIN32
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("no Winsock");
#endif
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ == kNoSocket || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close();
      throw std::runtime_error("no UDP socket on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { close(); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  // A PeerAddress JSON that sends `id`'s datagrams here.
  std::string address_of(const std::string& id) const {
    return R"({"id":")" + id + R"(","addrs":[{"Ip":"127.0.0.1:)" + std::to_string(port_) + R"("}]})";
  }

 private:
#ifdef _WIN32
  using Socket = SOCKET;
  static constexpr Socket kNoSocket = INVALID_SOCKET;
  void close() {
    if (socket_ != kNoSocket) ::closesocket(socket_);
    ::WSACleanup();
  }
#else
  using Socket = int;
  static constexpr Socket kNoSocket = -1;
  void close() {
    if (socket_ != kNoSocket) ::close(socket_);
  }
#endif
  Socket socket_ = kNoSocket;
  std::uint16_t port_ = 0;
};

}  // namespace node_host
