// UdpSocket: the endpoint's datagram socket with batched I/O. This header is
// what a platform must provide; port/linux/udp_socket.cpp is the Linux backend
// (recvmmsg/sendmmsg, UDP GSO and GRO).
//
// One dual-stack socket serves IPv4 and IPv6 where the machine has IPv6; IPv4
// peers then appear as v4-mapped addresses. Calls are non-blocking and are made
// from one thread (strand) at a time.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "port/sock_addr.h"
#include "port/system_error.h"

namespace tavorin::port {

// Received datagrams, in buffers the socket owns and reuses. A buffer may hold
// several datagrams of `segment` bytes (the last one shorter) when the kernel
// coalesced them.
struct ReceivedDatagrams {
  const uint8_t* data;
  size_t size;
  size_t segment;
  const SockAddr* from;
};

// Packets to send to one destination: `size` bytes that are consecutive
// datagrams of `segment` bytes, the last one possibly shorter.
struct SendRun {
  const SockAddr* to;
  const uint8_t* data;
  size_t size;
  size_t segment;
};

class UdpSocket {
 public:
  // Completion handlers of the waits run on `executor`.
  static Result<std::unique_ptr<UdpSocket>> bind(asio::any_io_executor executor);
  // The addresses of the machine's interfaces that are up, loopback included.
  static std::vector<asio::ip::address> interface_addresses();
  // The index of the interface named `name` (an IPv6 zone such as "eth0"),
  // or 0 when this machine has none by that name.
  static uint32_t interface_index(const std::string& name);
  virtual ~UdpSocket() = default;

  virtual uint16_t port() const = 0;
  virtual bool dual_stack() const = 0;
  // The address the socket is bound to, as ngtcp2's local path address.
  virtual const SockAddr& local() const = 0;

  // Receives what is waiting (up to one batch) and calls `each` per buffer.
  // Returns the number of buffers, 0 when nothing was waiting.
  virtual size_t receive(const std::function<void(const ReceivedDatagrams&)>& each) = 0;
  // Sends runs in order; returns how many were handed to the kernel (fewer
  // than given when its buffer is full). Runs that fail for other reasons are
  // dropped like lost packets.
  virtual size_t send(std::span<const SendRun> runs) = 0;
  // The largest number of datagrams one run may carry.
  virtual size_t max_segments() const = 0;

  virtual void async_wait_readable(std::function<void(std::error_code)> handler) = 0;
  virtual void async_wait_writable(std::function<void(std::error_code)> handler) = 0;
  virtual void close() = 0;
};

}  // namespace tavorin::port
