// RemotePath: how one connection's datagrams reach the remote endpoint.
//
// QUIC sees one fixed remote address per connection (quic_address()); this
// layer decides where each datagram actually goes. A client that knows several
// direct addresses of a device sends to all of them until one answers, then
// keeps to that one. A relayed path will slot in here: QUIC keeps its fixed
// address while datagrams travel through the device's home relay, so moving
// between relay and direct never disturbs the connection.
#pragma once

#include <span>
#include <vector>

#include "net/udp_socket.h"

namespace tavorin::net {

enum class PathKind { None, Direct, Relay };

class RemotePath {
 public:
  // A dialled device's direct addresses, none of which has answered yet.
  explicit RemotePath(std::vector<SockAddr> candidates);
  // A client seen at `from` (the server side of a connection).
  static RemotePath observed(const SockAddr& from);

  PathKind kind() const { return pinned_ || !candidates_.empty() ? PathKind::Direct : PathKind::None; }
  const SockAddr& quic_address() const { return quic_address_; }
  // Where to send the next datagram: the address that answered, or every
  // candidate while none has.
  std::span<const SockAddr> destinations() const;
  // A datagram of this connection arrived from `from`.
  void heard_from(const SockAddr& from);

 private:
  RemotePath() = default;
  std::vector<SockAddr> candidates_;
  SockAddr quic_address_;
  SockAddr answered_;
  bool pinned_ = false;
};

}  // namespace tavorin::net
