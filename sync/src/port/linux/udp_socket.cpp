// Linux backend of UdpSocket: recvmmsg with UDP GRO, sendmmsg with UDP GSO.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "port/udp_open.h"
#include "port/udp_socket.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tavorin::port {

namespace {

// The receive path hands SockAddr storage to the kernel as a name buffer, so it must hold any
// address family.
static_assert(sizeof(sockaddr_storage) <= SockAddr::kCapacity);

sa_family_t family(const SockAddr& addr) { return static_cast<const sockaddr*>(addr.data())->sa_family; }

constexpr size_t kBatch = 32;            // messages per system call
constexpr size_t kBufferSize = 65536;    // one coalesced receive
constexpr int kSocketBuffer = 8 << 20;   // the kernel caps it at rmem_max / wmem_max
constexpr size_t kMaxGsoSegments = 64;   // the kernel's limit per send

// Batches datagrams in both directions over one socket. The message headers point into this
// object's own arrays, so it must stay where it is once open() has run; bind() keeps it on the
// heap and moves only the pointer.
class LinuxUdpSocket final : public UdpSocket {
 public:
  LinuxUdpSocket(asio::any_io_executor executor) : socket_(executor) {}

  Result<void> open() {
    auto opened = open_dual_stack(socket_);
    if (!opened) return std::move(opened).error();
    dual_stack_ = *opened;
    std::error_code ec;
    socket_.non_blocking(true, ec);
    request_buffers(socket_, kSocketBuffer);
    int fd = socket_.native_handle();
    int on = 1;
    // With GRO on, the kernel may join several datagrams from one peer into one buffer; a refusal
    // is no error, as receive() then finds no segment size and treats each message as one
    // datagram.
    gro_ = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
    int segment = 0;
    socklen_t len = sizeof segment;
    // Only a probe: a kernel that knows the option can segment sends, and prepare_send() gives the
    // size with each message.
    gso_ = getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &segment, &len) == 0;
    local_ = SockAddr::from(socket_.local_endpoint(ec));
    if (ec) return SystemError("reading the UDP socket's address: " + ec.message());
    setup_receive();
    return {};
  }

  uint16_t port() const override { return local_.to_endpoint().port(); }
  bool dual_stack() const override { return dual_stack_; }
  const SockAddr& local() const override { return local_; }
  size_t max_segments() const override { return gso_ ? kMaxGsoSegments : 1; }

  size_t receive(const std::function<void(const ReceivedDatagrams&)>& each) override {
    // The kernel overwrites these fields with the lengths it used, so they are set back to full
    // capacity before every call; otherwise a later, longer address or control message would be
    // cut short.
    for (size_t i = 0; i < kBatch; ++i) {
      msgs_[i].msg_hdr.msg_namelen = SockAddr::kCapacity;
      msgs_[i].msg_hdr.msg_controllen = sizeof(control_[i]);
      msgs_[i].msg_hdr.msg_flags = 0;
    }
    int n = recvmmsg(socket_.native_handle(), msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
      size_t size = msgs_[i].msg_len;
      // Without a GRO message the whole buffer is one datagram. With one, 3,000 bytes and a
      // segment of 1,200 stand for datagrams of 1,200, 1,200 and 600 bytes.
      size_t segment = size;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs_[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs_[i].msg_hdr, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
          int gro;
          std::memcpy(&gro, CMSG_DATA(c), sizeof gro);
          segment = static_cast<size_t>(gro);
        }
      }
      from_[i].len = msgs_[i].msg_hdr.msg_namelen;
      unmap(from_[i]);
      // The data and address are views into buffers the next receive() reuses, so the callback
      // must finish with them or copy them.
      each({buffers_.data() + i * kBufferSize, size, segment ? segment : size, &from_[i]});
    }
    return static_cast<size_t>(n);
  }

  // Returns how many runs from the front are dealt with, sent or dropped. With 40 runs the first
  // batch holds 32; if the kernel takes 20 of them, the next batch starts at run 20 and is
  // prepared afresh.
  size_t send(std::span<const SendRun> runs) override {
    size_t done = 0;
    while (done < runs.size()) {
      size_t count = std::min(runs.size() - done, kBatch);
      for (size_t i = 0; i < count; ++i) prepare_send(i, runs[done + i]);
      // Fails only when the first message of the batch does, so an error below belongs to
      // runs[done]; a later failure shows as a smaller count.
      int n = sendmmsg(socket_.native_handle(), send_msgs_.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
      if (n < 0) {
        // No room for now: runs from index `done` on are untouched, and the caller can offer them
        // again once the socket is writable.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return done;
        if (errno == EINTR) continue;
        if (errno == EIO && gso_) gso_ = false;  // the device cannot segment: send singly from now on
        ++done;  // drop the run; QUIC recovers it like a loss
        continue;
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  void async_wait_readable(std::function<void(std::error_code)> handler) override {
    socket_.async_wait(asio::socket_base::wait_read, std::move(handler));
  }
  void async_wait_writable(std::function<void(std::error_code)> handler) override {
    socket_.async_wait(asio::socket_base::wait_write, std::move(handler));
  }
  void close() override {
    std::error_code ec;
    socket_.close(ec);
  }

 private:
  // Wires each message slot to its own 64 KiB slice of one 2 MiB block. This happens once; the
  // pointers stay valid because buffers_ is never resized again.
  void setup_receive() {
    buffers_.resize(kBatch * kBufferSize);
    for (size_t i = 0; i < kBatch; ++i) {
      iov_[i] = {buffers_.data() + i * kBufferSize, kBufferSize};
      auto& h = msgs_[i].msg_hdr;
      h = {};
      h.msg_name = from_[i].data();
      h.msg_iov = &iov_[i];
      h.msg_iovlen = 1;
      h.msg_control = control_[i];
    }
  }

  void prepare_send(size_t i, const SendRun& run) {
    // The system's iovec has no const form; sending only reads the bytes.
    send_iov_[i] = {const_cast<uint8_t*>(run.data), run.size};
    auto& h = send_msgs_[i].msg_hdr;
    // Clears the control fields left by an earlier batch, or a single datagram could go out with
    // an old segment size.
    h = {};
    h.msg_name = const_cast<void*>(mapped(run.to, i)->data());
    h.msg_namelen = mapped(run.to, i)->len;
    h.msg_iov = &send_iov_[i];
    h.msg_iovlen = 1;
    // A run of one datagram needs no segment size. For a run of 3,000 bytes with a segment of
    // 1,200, the kernel cuts three datagrams, the last of 600.
    if (gso_ && run.size > run.segment) {
      h.msg_control = send_control_[i];
      h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t segment = static_cast<uint16_t>(run.segment);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
  }

  // Peers reached over IPv4 are reported with plain IPv4 addresses.
  static void unmap(SockAddr& addr) {
    if (family(addr) != AF_INET6) return;
    // Copied out first, because the IPv4 form is written over the same storage below.
    auto v6 = *static_cast<const sockaddr_in6*>(addr.data());
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    // A v4-mapped address is ten zero bytes, two of 0xff, then the four IPv4 bytes, already in
    // network order like the port.
    std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
    std::memcpy(addr.data(), &v4, sizeof v4);
    addr.len = sizeof v4;
  }

  // A dual-stack socket needs IPv4 destinations in their v4-mapped form.
  const SockAddr* mapped(const SockAddr* to, size_t i) {
    // The caller's address is used as it is when no conversion is needed; otherwise the result
    // lives in slot i, one per message, so that it lasts until sendmmsg has read it.
    if (!dual_stack_ || family(*to) != AF_INET) return to;
    auto* v4 = static_cast<const sockaddr_in*>(to->data());
    auto& out = mapped_[i];
    auto* v6 = static_cast<sockaddr_in6*>(out.data());
    *v6 = {};
    v6->sin6_family = AF_INET6;
    v6->sin6_port = v4->sin_port;
    v6->sin6_addr.s6_addr[10] = 0xff;
    v6->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
    out.len = sizeof(sockaddr_in6);
    return &out;
  }

  asio::ip::udp::socket socket_;
  SockAddr local_;
  bool dual_stack_ = false;
  bool gro_ = false;
  bool gso_ = false;

  std::vector<uint8_t> buffers_;
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<iovec, kBatch> iov_{};
  std::array<SockAddr, kBatch> from_{};
  // Aligned because the kernel and the CMSG macros treat these bytes as cmsghdr structures.
  alignas(cmsghdr) char control_[kBatch][CMSG_SPACE(sizeof(int)) * 4]{};

  std::array<mmsghdr, kBatch> send_msgs_{};
  std::array<iovec, kBatch> send_iov_{};
  std::array<SockAddr, kBatch> mapped_{};
  alignas(cmsghdr) char send_control_[kBatch][CMSG_SPACE(sizeof(uint16_t))]{};
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(asio::any_io_executor executor) {
  auto socket = std::make_unique<LinuxUdpSocket>(std::move(executor));
  if (auto opened = socket->open(); !opened) return std::move(opened).error();
  return std::unique_ptr<UdpSocket>(std::move(socket));
}

uint32_t UdpSocket::interface_index(const std::string& name) { return if_nametoindex(name.c_str()); }

std::vector<asio::ip::address> UdpSocket::interface_addresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Interfaces can be listed without an address, so the pointer is checked before its family is
    // read; those that are down are skipped.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // asio takes the IPv4 number in host byte order, while the IPv6 bytes below are copied as
      // they stand.
      out.push_back(asio::ip::address_v4(ntohl(a->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &a->sin6_addr, 16);
      // The scope ID tells which interface a link-local address belongs to; without it the address
      // could not be used to reach a peer.
      out.push_back(asio::ip::address_v6(bytes, a->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tavorin::port
