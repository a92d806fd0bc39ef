// RemotePath: how one connection's datagrams reach the remote endpoint.
//
// QUIC sees one fixed remote address per connection (quic_address()); this
// layer decides where each datagram actually goes. A client that knows several
// direct addresses sends to all of them until one answers, then keeps to that
// one. A relayed path is one more candidate, the remote's stand-in address
// (see relay_link.h): QUIC keeps its fixed address while datagrams travel
// through the relay, so moving between relay and direct never disturbs the
// connection. While on the relay, the direct candidates are tried again every
// kProbeInterval.
//
// A relayed path moves to a direct address only once that address is shown
// to reach the remote: a path probe (path_probe.h) with a fresh nonce goes to
// it alone, and the remote must echo the nonce inside the connection, which
// only the holder of its keys can do. A packet that merely arrives from an
// address, a copy replayed by someone else included, moves nothing.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "port/udp_socket.h"

namespace tavorin::net {

enum class PathKind { None, Direct, Relay };

using ProbeNonce = std::array<uint8_t, 16>;

class RemotePath {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kProbeInterval{500};
  // A direct address under validation is probed this many times, this far
  // apart, and given up after kValidationLimit (to be tried again when it is
  // heard from again).
  static constexpr int kProbesPerValidation = 3;
  static constexpr std::chrono::milliseconds kProbeRetry{300};
  static constexpr std::chrono::milliseconds kValidationLimit{2000};
  static constexpr size_t kMaxValidations = 4;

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
  // An authenticated datagram of this connection arrived from `from`. Before
  // any answer, a candidate that answers is taken. On the relay, a direct
  // address the remote may use (a candidate, or any address when the remote
  // reached us through the relay) is put under validation. Nothing replaces
  // a direct path.
  void heard_from(const port::SockAddr& from);

  struct Probe {
    port::SockAddr to;
    ProbeNonce nonce;
  };
  // A path probe to send now, if a validation is due one.
  std::optional<Probe> due_probe(Clock::time_point now = Clock::now());
  // The remote echoed `nonce` inside the connection: the address probed with
  // it takes over. False for a nonce we are not waiting for.
  bool probe_answered(const ProbeNonce& nonce);

 private:
  RemotePath() = default;
  struct Validation {
    port::SockAddr address;
    ProbeNonce nonce;
    int probes = 0;
    Clock::time_point next;
    Clock::time_point until;
  };
  void validate(const port::SockAddr& address);

  std::vector<port::SockAddr> candidates_;  // direct, then the relay's stand-in
  std::optional<port::SockAddr> relay_;
  port::SockAddr quic_address_;
  port::SockAddr answered_;
  bool pinned_ = false;
  bool on_relay_ = false;
  bool observed_ = false;
  Clock::time_point last_probe_{};
  std::vector<Validation> validating_;
};

}  // namespace tavorin::net
