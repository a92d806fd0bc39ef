// EndpointImpl: the endpoint's machinery behind the public Endpoint: the
// socket, routing of datagrams to sessions by connection ID, the accept queue,
// batched sending and the timer. Confined to its strand.
#pragma once

#include <asio/bind_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <array>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "net/endpoint_config.h"
#include "net/lookup/address_lookup.h"
#include "net/peer_address.h"
#include "net/quic/tls_identity.h"
#include "net/relay/relay_link.h"
#include "net/session.h"
#include "net/session_owner.h"
#include "port/udp_socket.h"
#include "runtime/completion.h"

namespace tavorin::net {

// A connection ID as a map key, without allocating.
struct CidKey {
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> data{};
  uint8_t size = 0;
  static CidKey of(const uint8_t* p, size_t n);
  static CidKey of(const ngtcp2_cid& cid) { return of(cid.data, cid.datalen); }
  bool operator==(const CidKey&) const = default;
};
struct CidHash {
  size_t operator()(const CidKey& k) const noexcept;
};

class EndpointImpl final : public SessionOwner, public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::any_io_executor executor, const SecretKey& secret, std::vector<std::string> alpns,
               EndpointConfig config);
  Result<void> open();
  void start();

  const Strand& strand() const override { return strand_; }
  const EndpointId& id() const { return id_; }
  uint16_t port() const { return port_; }
  bool dual_stack() const { return dual_stack_; }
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

 private:
  void read_loop();
  void on_readable();
  void on_datagram(const uint8_t* data, size_t size, const port::SockAddr& from, Timestamp now);
  void accept_new(const uint8_t* data, size_t size, const port::SockAddr& from, Timestamp now);
  void send_stateless_reset(const uint8_t* dcid, size_t dcid_size, size_t packet_size, const port::SockAddr& to);
  void schedule_flush();
  void flush();
  void write_session(Session& session, Timestamp now);
  void queue_run(std::span<const port::SockAddr> dests, const uint8_t* data, size_t size, size_t segment);
  bool send_pending();
  void wait_writable();
  void after_io(Timestamp now);
  void arm_timer(Timestamp now);
  void on_timer();
  void remove(const std::shared_ptr<Session>& session);
  void start_relay();
  void home_changed(const std::optional<std::string>& home);

  asio::any_io_executor executor_;
  Strand strand_;
  SecretKey secret_;
  EndpointId id_;
  std::vector<std::string> alpns_;
  EndpointConfig config_;
  std::shared_ptr<TlsIdentity> identity_;
  ResetSecret reset_secret_{};
  std::unique_ptr<port::UdpSocket> socket_;
  uint16_t port_ = 0;
  bool dual_stack_ = false;
  bool closed_ = false;
  std::shared_ptr<RelayLink> relay_;  // with relay URLs configured
  std::atomic<bool> online_{false};
  std::shared_ptr<AddressLookup> lookup_;

  std::unordered_map<CidKey, std::shared_ptr<Session>, CidHash> routes_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::shared_ptr<Session>> dirty_;
  std::vector<std::shared_ptr<Session>> with_events_;
  void deliver_events();
  bool flush_posted_ = false;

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
};

}  // namespace tavorin::net
