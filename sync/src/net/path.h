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
//
// Hole punching: once a connection is up on the relay, each side tells the
// other its interface and observed addresses (path_candidates.h) a few times
// and again every kRepunchInterval while still relayed; each side puts the
// other's addresses under validation at once, so probes leave both sides at
// about the same time and each router opens a mapping for the other's. The
// first echoed probe moves the path; when none is echoed within kPunchLimit
// the connection simply stays on the relay.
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
  // Addresses a remote named in its candidates are probed more often and
  // for longer: the first probes of both sides are usually dropped by the
  // other's router, which has not yet seen a packet go out to them.
  static constexpr std::chrono::milliseconds kPunchRetry{200};
  static constexpr std::chrono::milliseconds kPunchLimit{5000};
  // When our candidates go to the remote after the connection is up on the
  // relay, then every kRepunchInterval while it stays there.
  static constexpr std::array<std::chrono::milliseconds, 3> kCandidateSends{
      std::chrono::milliseconds{0}, std::chrono::milliseconds{1000}, std::chrono::milliseconds{2500}};
  static constexpr std::chrono::seconds kRepunchInterval{20};
  static constexpr std::chrono::milliseconds kCandidateRetry{20};
  static constexpr size_t kMaxValidations = 12;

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
  // The handshake is done: candidates may now be exchanged.
  void connection_up(Clock::time_point now = Clock::now());
  // True when our candidates should go to the remote now (on the relay, at
  // the times of kCandidateSends and then every kRepunchInterval); counts
  // the send as made. The remote's first candidates make ours due at once.
  bool candidates_due(Clock::time_point now = Clock::now());
  // The send candidates_due() asked for could not be made (congestion, a
  // full packet): it is due again after kCandidateRetry.
  void candidates_unsent(Clock::time_point now = Clock::now());
  // Ours are never to go (punching is off, or the remote takes no
  // datagrams): they are never due, and no timer waits for them.
  void no_candidates() { next_candidates_ = Clock::time_point::max(); }
  // The remote's candidates, already filtered to usable ones: while on the
  // relay each goes under validation (at most kMaxValidations at once) and
  // counts as an address the remote may be heard from.
  void punch(std::span<const port::SockAddr> addresses, Clock::time_point now = Clock::now());
  // A probe of the remote's came from `from`. When we are punching towards
  // that address, its router has just let a packet out to us, so our next
  // probe goes at once instead of at its retry time.
  void probed_from(const port::SockAddr& from, Clock::time_point now = Clock::now());
  // The earliest time a probe or our candidates are due; max() for never.
  Clock::time_point next_wake() const;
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
    int max_probes = kProbesPerValidation;
    std::chrono::milliseconds retry = kProbeRetry;
  };
  void validate(const port::SockAddr& address, bool punched = false, Clock::time_point now = Clock::now());
  bool is_known(const port::SockAddr& address) const;

  std::vector<port::SockAddr> candidates_;  // direct, then the relay's stand-in
  std::optional<port::SockAddr> relay_;
  port::SockAddr quic_address_;
  port::SockAddr answered_;
  bool pinned_ = false;
  bool on_relay_ = false;
  bool observed_ = false;
  Clock::time_point last_probe_{};
  std::vector<Validation> validating_;
  std::vector<port::SockAddr> punched_;  // the remote's last candidates
  std::optional<Clock::time_point> up_since_;
  size_t candidate_sends_ = 0;
  bool heard_candidates_ = false;
  Clock::time_point next_candidates_{};
};

}  // namespace tavorin::net
