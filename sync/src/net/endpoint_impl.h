// EndpointImpl: the endpoint's machinery behind the public Endpoint: the
// socket, routing of datagrams to sessions by connection ID, admitting new
// connections (address validation, limits on what strangers may hold), the
// accept queue, batched sending and the timers. Confined to its strand.
//
// Nothing here walks every session per packet or per timer: sessions are
// found by connection ID, removed through what they know of themselves, and
// woken in order of expiry from an ordered set.
#pragma once

#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/cid_key.h"
#include "net/endpoint_config.h"
#include "net/endpoint_stats.h"
#include "net/send_budget.h"
#include "net/incoming_limits.h"
#include "net/lookup/address_lookup.h"
#include "net/peer_address.h"
#include "net/quic/retry.h"
#include "net/quic/tls_identity.h"
#include "net/relay/mapping_probe.h"
#include "net/relay/relay_link.h"
#include "net/session.h"
#include "net/session_owner.h"
#include "port/udp_socket.h"
#include "runtime/completion.h"

namespace tavorin::net {

class EndpointImpl final : public SessionOwner, public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::any_io_executor executor, const SecretKey& secret, std::vector<std::string> alpns,
               EndpointConfig config);
  // Binds the platform's UDP socket, or uses `socket` (tests and fuzzing
  // drive an endpoint over a socket of their own).
  Result<void> open(std::unique_ptr<port::UdpSocket> socket = nullptr);
  void start();

  const Strand& strand() const override { return strand_; }
  const EndpointId& id() const { return id_; }
  uint16_t port() const { return port_; }
  bool dual_stack() const override { return dual_stack_; }
  bool punches_holes() const override { return config_.punch_holes; }
  bool closed() const { return closed_; }
  // Connected and authenticated to a home relay. Read from any thread.
  bool online() const { return online_.load(); }
  bool has_relay() const { return !config_.relay_urls.empty(); }
  // Finding devices by id, when a DNS origin is configured.
  const std::shared_ptr<AddressLookup>& lookup() const { return lookup_; }
  // The home relay's URL while online. Read from any thread.
  std::optional<std::string> home_relay() const;
  // The bound port on every local interface address, loopback included.
  std::vector<IpAddr> direct_addresses() const;
  // Read from any thread.
  EndpointStats stats() const;

  void connect(const PeerAddress& address, std::string alpn, std::shared_ptr<runtime::Completion<Result<ConnectionHold>>> done);
  void accept(std::shared_ptr<runtime::Completion<Result<ConnectionHold>>> done);
  void wait_online(std::shared_ptr<runtime::Completion<bool>> done);
  void close(std::shared_ptr<runtime::Completion<bool>> done);

  // SessionOwner.
  void handshake_done(const std::shared_ptr<Session>& session) override;
  void route(const ngtcp2_cid& cid, const std::shared_ptr<Session>& session, bool add) override;
  void mark_dirty(const std::shared_ptr<Session>& session) override;
  void mark_events(const std::shared_ptr<Session>& session) override;
  void session_finished(const std::shared_ptr<Session>& session) override;
  const std::shared_ptr<SendBudget>& send_budget() const override { return send_budget_; }

 private:
  // connect() once any visit it needs is logged in; `via` is the relay
  // visited, empty for our home relay.
  void dial(const PeerAddress& address, std::string alpn, const std::string& via,
            std::shared_ptr<runtime::Completion<Result<ConnectionHold>>> done);
  void read_loop();
  void on_readable();
  void on_datagram(const uint8_t* data, size_t size, const port::SockAddr& from, Timestamp now);
  void accept_new(const uint8_t* data, size_t size, const port::SockAddr& from, Timestamp now);
  bool admit(const ngtcp2_pkt_hd& hd, const port::SockAddr& from, Timestamp now,
             std::optional<ngtcp2_cid>& retried_from);
  void send_stateless_reset(const uint8_t* dcid, size_t dcid_size, size_t packet_size, const port::SockAddr& to);
  void send_refusal(const ngtcp2_pkt_hd& hd, const port::SockAddr& to);
  void send_stateless(const port::SockAddr& to, const uint8_t* data, size_t size);
  void add_route(const ngtcp2_cid& cid, const std::shared_ptr<Session>& session);
  void evict(const std::shared_ptr<Session>& session, const char* why);
  void reschedule(Session& session);
  void count_stats();
  void schedule_flush();
  void flush();
  void write_session(Session& session, Timestamp now);
  void send_path_probes(Session& session, Timestamp now);
  void send_path_candidates(Session& session, Timestamp now);
  bool send_datagram(Session& session, std::span<const uint8_t> data, Timestamp now);
  void queue_run(std::span<const port::SockAddr> dests, const uint8_t* data, size_t size, size_t segment);
  bool send_pending();
  void wait_writable();
  void after_io();
  void arm_timer(Timestamp now);
  void on_timer();
  void run_due(Timestamp now);
  void remove(const std::shared_ptr<Session>& session);
  void start_relay();
  void home_changed(const std::optional<std::string>& home);
  void send_mapping_probe(const IpAddr& relay_probe);
  // True when the datagram was a mapping answer (taken or ignored).
  bool take_mapping_answer(std::span<const uint8_t> datagram, const port::SockAddr& from);

  asio::any_io_executor executor_;
  Strand strand_;
  SecretKey secret_;
  EndpointId id_;
  std::vector<std::string> alpns_;
  EndpointConfig config_;
  std::shared_ptr<SendBudget> send_budget_;
  std::shared_ptr<TlsIdentity> identity_;
  ResetSecret reset_secret_{};
  std::unique_ptr<port::UdpSocket> socket_;
  uint16_t port_ = 0;
  bool dual_stack_ = false;
  bool closed_ = false;
  std::shared_ptr<RelayLink> relay_;  // with relay URLs configured
  // The last mapping probe sent: only its answer, from where it went, counts.
  struct MappingProbeSent {
    MappingNonce nonce;
    IpAddr to;
  };
  std::optional<MappingProbeSent> mapping_probe_;
  std::atomic<bool> online_{false};
  std::shared_ptr<AddressLookup> lookup_;

  std::unordered_map<CidKey, std::shared_ptr<Session>, CidHash> routes_;
  // The route the last datagram took: a stream's packets come in runs to one
  // connection ID, so most skip the keyed hash. Forgotten whenever a route
  // changes.
  CidKey last_route_key_;
  Session* last_route_ = nullptr;
  Session* find_route(const CidKey& key);
  std::unordered_set<std::shared_ptr<Session>> sessions_;
  // Every session's next wake-up (its core's expiry, or the end of its
  // closing period), earliest first.
  std::set<std::pair<Timestamp, Session*>> timers_;
  // Incoming connections: those still in their handshake (oldest dropped
  // first), and all of them counted per source.
  OldestFirst<std::shared_ptr<Session>> half_open_;
  SourceCounts incoming_;
  RetryTokens retry_;
  std::vector<std::shared_ptr<Session>> dirty_;
  std::vector<std::shared_ptr<Session>> with_events_;
  void deliver_events();
  void run_woken();
  bool flush_posted_ = false;
  bool in_turn_ = false;  // running the callers a turn woke (always inside an I/O turn)
  // Inside an I/O turn (reading, a timer's run, the flush at its end): what
  // is marked dirty then goes out with the turn's flush, not a flush of its own.
  int io_turns_ = 0;
  struct IoTurn {
    explicit IoTurn(int& depth) : depth(depth) { ++depth; }
    ~IoTurn() { --depth; }
    IoTurn(const IoTurn&) = delete;
    IoTurn& operator=(const IoTurn&) = delete;
    int& depth;
  };

  std::deque<std::shared_ptr<Session>> ready_;  // handshakes done, not yet accepted
  std::deque<std::shared_ptr<runtime::Completion<Result<ConnectionHold>>>> accept_waiters_;
  std::vector<std::shared_ptr<runtime::Completion<bool>>> online_waiters_;

  // Outgoing packets: runs of equal-sized datagrams packed into one arena,
  // reused once everything in it has been handed to the kernel.
  struct PendingRun {
    port::SockAddr to;
    const uint8_t* data;
    size_t size;
    size_t segment;
  };
  static constexpr size_t kSlot = 65536;
  static constexpr size_t kSlots = 32;
  std::vector<uint8_t> arena_;
  size_t arena_used_ = 0;
  std::vector<PendingRun> pending_;
  std::vector<port::SendRun> sendv_;
  size_t runs_sent_ = 0;
  bool send_blocked_ = false;

  asio::steady_timer timer_;
  Timestamp timer_at_ = UINT64_MAX;
  uint64_t timer_generation_ = 0;

  // What stats() reports, updated on the strand.
  std::atomic<size_t> stat_sessions_{0}, stat_half_open_{0}, stat_incoming_{0}, stat_unclaimed_{0};
  std::atomic<uint64_t> stat_retries_{0}, stat_refused_{0}, stat_evicted_{0}, stat_datagrams_sent_{0},
      stat_idle_timer_wakes_{0};
};

}  // namespace tavorin::net
