// Windows backend of UdpSocket, on Winsock through Asio's I/O completion
// ports. Readiness to read is an overlapped receive of the first datagram;
// receive() hands that one over and then drains what else is waiting with
// non-blocking calls. Windows has no sendmmsg, and its send segmentation is
// missing from many systems (and from Wine), so every run is one datagram,
// sent with a non-blocking call.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <mswsock.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "port/udp_open.h"
#include "port/udp_socket.h"

namespace tavorin::port {
namespace {

constexpr size_t kBatch = 32;           // datagrams handed over per receive()
constexpr size_t kBufferSize = 65536;   // the largest UDP datagram
constexpr int kSocketBuffer = 8 << 20;  // as on Linux

// Peers reached over IPv4 are reported with plain IPv4 addresses.
SockAddr unmapped(const asio::ip::udp::endpoint& from) {
  const auto ip = from.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return SockAddr::from({asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), from.port()});
  return SockAddr::from(from);
}

class WindowsUdpSocket final : public UdpSocket {
 public:
  explicit WindowsUdpSocket(asio::any_io_executor executor) : socket_(executor), buffers_(kBatch * kBufferSize) {}

  Result<void> open() {
    auto opened = open_dual_stack(socket_);
    if (!opened) return std::move(opened).error();
    dual_stack_ = *opened;
    std::error_code ec;
    socket_.non_blocking(true, ec);
    request_buffers(socket_, kSocketBuffer);
    ignore_port_unreachable();
    const auto local = socket_.local_endpoint(ec);
    if (ec) return SystemError("reading the UDP socket's address: " + ec.message());
    local_ = SockAddr::from(local);
    port_ = local.port();
    return {};
  }

  uint16_t port() const override { return port_; }
  bool dual_stack() const override { return dual_stack_; }
  const SockAddr& local() const override { return local_; }
  size_t max_segments() const override { return 1; }

  size_t receive(const std::function<void(const ReceivedDatagrams&)>& each) override {
    size_t count = 0;
    if (first_size_) {
      from_[0] = unmapped(first_from_);
      each({buffers_.data(), *first_size_, *first_size_, &from_[0]});
      first_size_.reset();
      count = 1;
    }
    for (; count < kBatch; ++count) {
      uint8_t* buffer = buffers_.data() + count * kBufferSize;
      asio::ip::udp::endpoint from;
      std::error_code ec;
      const size_t size = socket_.receive_from(asio::buffer(buffer, kBufferSize), from, 0, ec);
      if (ec == asio::error::would_block) break;
      if (ec) continue;  // a datagram that could not be read is a lost packet
      from_[count] = unmapped(from);
      each({buffer, size, size, &from_[count]});
    }
    return count;
  }

  size_t send(std::span<const SendRun> runs) override {
    size_t done = 0;
    for (; done < runs.size(); ++done) {
      const SendRun& run = runs[done];
      std::error_code ec;
      socket_.send_to(asio::buffer(run.data, run.size), destination(*run.to), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::no_buffer_space) break;
      // Any other failure drops the datagram; QUIC recovers it like a loss.
    }
    return done;
  }

  void async_wait_readable(std::function<void(std::error_code)> handler) override {
    if (first_size_) {
      asio::post(socket_.get_executor(), [handler = std::move(handler)] { handler({}); });
      return;
    }
    socket_.async_receive_from(asio::buffer(buffers_.data(), kBufferSize), first_from_,
                               [this, handler = std::move(handler)](std::error_code ec, size_t size) {
                                 if (!ec) first_size_ = size;
                                 // An ICMP error reported on a receive is no reason to stop reading.
                                 if (ec == asio::error::connection_reset || ec == asio::error::connection_refused)
                                   ec.clear();
                                 handler(ec);
                               });
  }

  void async_wait_writable(std::function<void(std::error_code)> handler) override {
    socket_.async_wait(asio::socket_base::wait_write, std::move(handler));
  }

  void close() override {
    std::error_code ec;
    socket_.close(ec);
  }

 private:
  // Windows reports an ICMP port-unreachable for an earlier send as a failed
  // receive; for a socket that talks to many peers that is noise.
  void ignore_port_unreachable() {
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(socket_.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
             nullptr);
  }

  // A dual-stack socket needs IPv4 destinations in their v4-mapped form.
  asio::ip::udp::endpoint destination(const SockAddr& to) const {
    auto ep = to.to_endpoint();
    if (dual_stack_ && ep.address().is_v4())
      return {asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port()};
    return ep;
  }

  asio::ip::udp::socket socket_;
  SockAddr local_;
  uint16_t port_ = 0;
  bool dual_stack_ = false;

  std::vector<uint8_t> buffers_;
  std::array<SockAddr, kBatch> from_{};
  // The datagram the last overlapped receive brought, waiting in buffer 0.
  asio::ip::udp::endpoint first_from_;
  std::optional<size_t> first_size_;
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(asio::any_io_executor executor) {
  auto socket = std::make_unique<WindowsUdpSocket>(std::move(executor));
  if (auto opened = socket->open(); !opened) return std::move(opened).error();
  return std::unique_ptr<UdpSocket>(std::move(socket));
}

uint32_t UdpSocket::interface_index(const std::string& name) { return if_nametoindex(name.c_str()); }

std::vector<asio::ip::address> UdpSocket::interface_addresses() {
  std::vector<asio::ip::address> out;
  ULONG size = 16 * 1024;
  std::vector<uint8_t> storage;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && result == ERROR_BUFFER_OVERFLOW; ++tries) {
    storage.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()), &size);
  }
  if (result != NO_ERROR) return out;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()); adapter; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      const sockaddr* sa = unicast->Address.lpSockaddr;
      if (sa->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
        out.push_back(asio::ip::address_v4(ntohl(a->sin_addr.s_addr)));
      } else if (sa->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &a->sin6_addr, 16);
        out.push_back(asio::ip::address_v6(bytes, a->sin6_scope_id));
      }
    }
  }
  return out;
}

}  // namespace tavorin::port
