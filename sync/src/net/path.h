// RemotePath: how one connection's datagrams reach the remote endpoint.
//
// QUIC sees one fixed remote address per connection (quic_address()); this
// layer decides where each datagram actually goes. A client that knows several
// direct addresses of a device sends to all of them until one answers, then
// keeps to that one. A relayed path is one more candidate, the remote's
// stand-in address (see relay_link.h): QUIC keeps its fixed address while
// datagrams travel through the relay, so moving between relay and direct never
// disturbs the connection. While on the relay, the direct candidates are tried
// again every kProbeInterval; the first that answers takes over.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "port/udp_socket.h"

namespace tavorin::net {

enum class PathKind { None, Direct, Relay };

class RemotePath {
 public:
  static constexpr std::chrono::milliseconds kProbeInterval{500};

  // A dialled device's direct addresses and, if it can be reached through a
  // relay, its stand-in address; none has answered yet.
  explicit RemotePath(std::vector<port::SockAddr> candidates, std::optional<port::SockAddr> relay = std::nullopt);
  // A client seen at `from` (the server side of a connection), through the
  // relay when `relayed`.
  static RemotePath observed(const port::SockAddr& from, bool relayed = false);

  // Relay or Direct once an address has answered; None before.
  PathKind kind() const;
  const port::SockAddr& quic_address() const { return quic_address_; }
  // Where to send the next datagram: the address that answered, or every
  // candidate while none has; on the relay, now and then the direct
  // candidates too.
  std::span<const port::SockAddr> destinations() const;
  // Packets went to destinations(): a due probe has been made.
  void sent();
  // An authenticated datagram of this connection arrived from `from`. A
  // direct address that answers replaces the relay; nothing replaces a direct
  // address.
  void heard_from(const port::SockAddr& from);

 private:
  RemotePath() = default;
  std::vector<port::SockAddr> candidates_;  // direct, then the relay's stand-in
  std::optional<port::SockAddr> relay_;
  port::SockAddr quic_address_;
  port::SockAddr answered_;
  bool pinned_ = false;
  bool on_relay_ = false;
  bool observed_ = false;
  std::chrono::steady_clock::time_point last_probe_{};
};

}  // namespace tavorin::net
