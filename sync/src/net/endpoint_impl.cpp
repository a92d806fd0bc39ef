#include "net/endpoint_impl.h"

#include "net/congestion_choice.h"
#include "net/dial_candidates.h"
#include "net/path_candidates.h"
#include "net/path_probe.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include "port/random_bytes.h"
#include "runtime/turn.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tavorin::net {
namespace {

constexpr size_t kCidLength = 16;
constexpr size_t kMaxRunBytes = 65000;     // one GSO send stays below the UDP limit
constexpr size_t kReceiveRounds = 16;      // batches read before sending again
constexpr size_t kBurstQuanta = 2;         // send quanta per flush and connection
constexpr size_t kBurstQuantaShortRtt = 8; // the same under kShortRoundTrip
constexpr Timestamp kShortRoundTrip = 1'000'000;  // 1 ms in nanoseconds
constexpr size_t kTurnRounds = 8;          // rounds of woken callers run inside one turn
constexpr Timestamp kEarlyWakeKept = 1'000'000;  // 1 ms: see arm_timer
constexpr size_t kMinResetTrigger = 41;    // shorter packets could be resets themselves
// The application code an unclaimed connection is closed with when too many
// are waiting to be accepted.
constexpr uint64_t kBusyCode = 503;
// How long closing waits for the relay's tasks to end.
constexpr std::chrono::seconds kRelayStopLimit{1};

}  // namespace

EndpointImpl::EndpointImpl(asio::any_io_executor executor, const SecretKey& secret, std::vector<std::string> alpns,
                           EndpointConfig config)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      secret_(secret),
      id_(EndpointId::of_secret(secret)),
      alpns_(std::move(alpns)),
      config_(std::move(config)),
      send_budget_(std::make_shared<SendBudget>(config_.send)),
      half_open_(config_.incoming.half_open, config_.incoming.half_open_per_source),
      incoming_(config_.incoming.connections, config_.incoming.connections_per_source),
      timer_(strand_) {}

Result<void> EndpointImpl::open(std::unique_ptr<port::UdpSocket> given) {
  if (!config_.dns_origin.empty()) lookup_ = AddressLookup::make(config_.dns_server, config_.dns_origin);
  auto identity = TlsIdentity::create(secret_);
  if (!identity) return std::move(identity).error();
  identity_ = std::move(*identity);
  port::fill_random(reset_secret_);
  if (given) {
    socket_ = std::move(given);
  } else {
    // Handlers of the socket run on its executor: the strand.
    auto socket = port::UdpSocket::bind(asio::any_io_executor(strand_));
    if (!socket) return Error(socket.error().message);
    socket_ = std::move(*socket);
  }
  port_ = socket_->port();
  dual_stack_ = socket_->dual_stack();
  arena_.resize(kSlots * kSlot);
  pending_.reserve(kSlots * 4);
  sendv_.reserve(kSlots * 4);
  return {};
}

void EndpointImpl::start() {
  asio::post(strand_, [self = shared_from_this()] {
    self->start_relay();
    self->read_loop();
  });
}

EndpointStats EndpointImpl::stats() const {
  EndpointStats stats{stat_sessions_.load(), stat_half_open_.load(), stat_incoming_.load(), stat_unclaimed_.load(),
                      stat_retries_.load(),  stat_refused_.load(),   stat_evicted_.load(),  stat_datagrams_sent_.load()};
  stats.send_buffered = send_budget_->used();
  stats.send_buffered_peak = send_budget_->peak();
  stats.send_connection_peak = send_budget_->connection_peak();
  stats.idle_timer_wakes = stat_idle_timer_wakes_.load();
  return stats;
}

void EndpointImpl::count_stats() {
  stat_sessions_ = sessions_.size();
  stat_half_open_ = half_open_.size();
  stat_incoming_ = incoming_.total();
  stat_unclaimed_ = ready_.size();
}

std::vector<IpAddr> EndpointImpl::direct_addresses() const {
  std::vector<IpAddr> out;
  for (const auto& ip : port::UdpSocket::interface_addresses()) {
    if (ip.is_v6() && !dual_stack_) continue;
    IpAddr entry(ip, port_);
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
  }
  return out;
}

// ---- the home relay ----

void EndpointImpl::start_relay() {
  if (config_.relay_urls.empty() || closed_) return;
  std::weak_ptr<EndpointImpl> weak = weak_from_this();
  RelayLink::Handlers handlers;
  handlers.on_datagram = [weak](const uint8_t* data, size_t size, const port::SockAddr& from, Timestamp now) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->on_datagram(data, size, from, now);
  };
  handlers.after_datagrams = [weak] {
    auto self = weak.lock();
    if (self && !self->closed_) self->after_io();
  };
  handlers.on_home = [weak](const std::optional<std::string>& home) {
    if (auto self = weak.lock()) self->home_changed(home);
  };
  handlers.direct_addresses = [weak] {
    auto self = weak.lock();
    return self ? self->direct_addresses() : std::vector<IpAddr>{};
  };
  handlers.quic_port = port_;
  handlers.send_mapping_probe = [weak](const IpAddr& relay_probe) {
    if (auto self = weak.lock()) self->send_mapping_probe(relay_probe);
  };
  relay_ = RelayLink::start(strand_, secret_, config_.relay_urls, config_.relay_ca_file, std::move(handlers));
}

std::optional<std::string> EndpointImpl::home_relay() const {
  if (!online_) return std::nullopt;
  // relay_ is set on the strand before online_ can become true.
  return relay_ ? relay_->home() : std::nullopt;
}

// Online follows the home relay (which also keeps our record published).
void EndpointImpl::home_changed(const std::optional<std::string>& home) {
  if (closed_) return;
  online_ = home.has_value();
  if (!home) return;
  auto waiters = std::move(online_waiters_);
  online_waiters_.clear();
  for (auto& w : waiters) w->complete(true);
}

// From the QUIC socket itself: the router's mapping for it is what a
// dialler needs. A fresh nonce each time; an earlier probe's answer then no
// longer counts.
void EndpointImpl::send_mapping_probe(const IpAddr& relay_probe) {
  if (closed_) return;
  MappingProbeSent sent{{}, relay_probe};
  port::fill_random(sent.nonce);
  mapping_probe_ = sent;
  const auto probe = mapping_probe(sent.nonce);
  send_stateless(port::SockAddr::from(relay_probe), probe.data(), probe.size());
}

bool EndpointImpl::take_mapping_answer(std::span<const uint8_t> datagram, const port::SockAddr& from) {
  auto answer = parse_mapping_answer(datagram);
  if (!answer) return false;
  // Anyone can send us an answer: only the one to our probe, from the relay
  // we probed, says anything.
  if (!mapping_probe_ || answer->nonce != mapping_probe_->nonce || from.to_endpoint() != mapping_probe_->to)
    return true;
  mapping_probe_.reset();
  if (relay_) relay_->observed_mapping(answer->seen);
  return true;
}

// ---- receiving ----

void EndpointImpl::read_loop() {
  if (closed_) return;
  socket_->async_wait_readable(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
    if (ec || self->closed_) return;
    self->on_readable();
    self->read_loop();
  }));
}

void EndpointImpl::on_readable() {
  Timestamp now = monotonic_now();
  {
    const IoTurn turn(io_turns_);
    for (size_t round = 0; round < kReceiveRounds && !closed_; ++round) {
      size_t got = socket_->receive([&](const port::ReceivedDatagrams& d) {
        for (size_t at = 0; at < d.size; at += d.segment)
          on_datagram(d.data + at, std::min(d.segment, d.size - at), *d.from, now);
      });
      if (got == 0) break;
    }
  }
  after_io();
}

void EndpointImpl::on_datagram(const uint8_t* data, size_t size, const port::SockAddr& from, Timestamp now) {
  if (take_mapping_answer({data, size}, from)) return;
  if (auto probe = parse_path_probe({data, size})) {
    // A remote testing a path to us; nothing is said to unknown ones.
    auto it = routes_.find(probe->receiver);
    if (it != routes_.end()) it->second->probe_received(probe->nonce, from);
    return;
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidLength) != 0) return;
  if (Session* found = find_route(CidKey::of(vc.dcid, vc.dcidlen))) {
    auto session = found->shared_from_this();
    // Only a packet that QUIC accepted may move the path.
    if (session->quic().read(session->path().quic_address(), data, size, now)) {
      session->path().heard_from(from);
      session->path_changed();
    }
    session->check_state();
    mark_dirty(session);  // the flush ends with its timer rescheduled
    return;
  }
  if (vc.version == 0) {
    send_stateless_reset(vc.dcid, vc.dcidlen, size, from);
    return;
  }
  accept_new(data, size, from, now);
}

void EndpointImpl::accept_new(const uint8_t* data, size_t size, const port::SockAddr& from, Timestamp now) {
  if (closed_) return;
  if (config_.dial_only) {
    ++stat_refused_;
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, size) != 0) return;
  std::optional<ngtcp2_cid> retried_from;
  if (!admit(hd, from, now, retried_from)) return;

  auto session = std::make_shared<Session>(shared_from_this(), RemotePath::observed(from, is_relay_stand_in(from)));
  std::vector<IpAddr> direct;
  if (!is_relay_stand_in(from)) direct.push_back(from.to_endpoint());
  auto quic = QuicConnection::server(*identity_, alpns_, hd, socket_->local(), from,
                                     settings_for_path(config_.quic, direct), reset_secret_, *session, now,
                                     retried_from ? &*retried_from : nullptr);
  if (!quic) return;
  session->attach(std::move(*quic));
  sessions_.insert(session);
  if (relay_ && is_relay_stand_in(from)) session->relay_lease = relay_->lease(from);
  const SourceKey source = source_of(from);
  session->incoming_source = source;
  incoming_.add(source);
  if (auto pushed_out = half_open_.add(session, source)) evict(*pushed_out, "dropped to make room for newer handshakes");
  add_route(hd.dcid, session);
  for (const auto& cid : session->quic().source_ids()) add_route(cid, session);
  session->quic().read(from, data, size, now);
  session->path_changed();
  session->check_state();
  reschedule(*session);
  mark_dirty(session);
  count_stats();
}

// Decides what a first packet may cost. While many handshakes are open, a
// client must show it receives at its address (a Retry round trip) before it
// gets any state; a source, or the endpoint, with too many connections
// already is refused outright. False when the packet was answered statelessly
// or dropped.
bool EndpointImpl::admit(const ngtcp2_pkt_hd& hd, const port::SockAddr& from, Timestamp now,
                         std::optional<ngtcp2_cid>& retried_from) {
  if (hd.type == NGTCP2_PKT_0RTT) return false;  // 0-RTT is off; nothing to accept it into
  if (RetryTokens::has_token(hd)) {
    retried_from = retry_.verify(hd, from, now);
    // A token we did not make, or one too old: the client starts over.
    if (!retried_from) {
      ++stat_refused_;
      return false;
    }
  } else if (half_open_.size() >= config_.incoming.retry_above) {
    std::array<uint8_t, 256> packet;
    if (size_t n = retry_.write_retry(hd, from, now, packet)) {
      send_stateless(from, packet.data(), n);
      ++stat_retries_;
    }
    return false;
  }
  if (!incoming_.has_room(source_of(from))) {
    send_refusal(hd, from);
    ++stat_refused_;
    return false;
  }
  return true;
}

// A connection refused before it had any state: the client hears
// CONNECTION_REFUSED at once instead of waiting out its handshake timeout.
void EndpointImpl::send_refusal(const ngtcp2_pkt_hd& hd, const port::SockAddr& to) {
  std::array<uint8_t, 256> packet;
  static constexpr std::string_view kWhy = "too many connections";
  auto n = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_CONNECTION_REFUSED,
                                                reinterpret_cast<const uint8_t*>(kWhy.data()), kWhy.size());
  if (n > 0) send_stateless(to, packet.data(), static_cast<size_t>(n));
}

// A packet that belongs to no connection, to a real address or, through the
// relay, to a relayed device.
void EndpointImpl::send_stateless(const port::SockAddr& to, const uint8_t* data, size_t size) {
  if (closed_) return;
  if (is_relay_stand_in(to)) {
    if (relay_) relay_->send(to, data, size, size);
    return;
  }
  port::SendRun run{&to, data, size, size};
  socket_->send({&run, 1});
}

// Drops a connection that limits pushed out, without a word: a half-open one
// has told nobody anything worth a close, an unclaimed one is closed politely.
void EndpointImpl::evict(const std::shared_ptr<Session>& session, const char* why) {
  ++stat_evicted_;
  session->shut_down({CloseReason::Kind::Local, false, 0, why});
  remove(session);
}

Session* EndpointImpl::find_route(const CidKey& key) {
  if (last_route_ && key == last_route_key_) return last_route_;
  auto it = routes_.find(key);
  if (it == routes_.end()) return nullptr;
  last_route_key_ = key;
  last_route_ = it->second.get();
  return last_route_;
}

void EndpointImpl::add_route(const ngtcp2_cid& cid, const std::shared_ptr<Session>& session) {
  last_route_ = nullptr;
  auto key = CidKey::of(cid);
  auto [at, fresh] = routes_.try_emplace(key, session);
  if (!fresh) {
    if (at->second == session) return;
    std::erase(at->second->route_keys, key);
    at->second = session;
  }
  session->route_keys.push_back(key);
}

// Tells a peer that still talks on a connection we have forgotten (after a
// restart, say) that it is gone, so it need not wait for its idle timeout.
void EndpointImpl::send_stateless_reset(const uint8_t* dcid, size_t dcid_size, size_t packet_size,
                                        const port::SockAddr& to) {
  if (packet_size < kMinResetTrigger || closed_) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcid_size);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid) != 0)
    return;
  size_t length = std::min<size_t>(packet_size - 1, 64);
  uint8_t random[64];
  port::fill_random(random);
  uint8_t packet[64];
  auto n = ngtcp2_pkt_write_stateless_reset(packet, length, token, random, length - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n <= 0) return;
  send_stateless(to, packet, static_cast<size_t>(n));
}

// ---- connections ----

void EndpointImpl::connect(const PeerAddress& address, std::string alpn,
                           std::shared_ptr<runtime::Completion<Result<ConnectionHold>>> done) {
  if (closed_) return done->complete(Error("the endpoint is closed"));
  // A device at home on another relay is reached through that relay. With
  // no direct address to try, the dial waits for the visit's login, so that
  // a relay that is down or refuses visitors fails it at once, saying so.
  auto visit = relay_ ? relay_->visit_for(address) : std::nullopt;
  if (visit && dial_candidates(address.ip_addrs(), dual_stack_).empty()) {
    auto opened = [weak = weak_from_this(), address, alpn = std::move(alpn), url = *visit,
                   done](Result<void> up) mutable {
      auto self = weak.lock();
      if (!self || self->closed_) return done->complete(Error("the endpoint is closed"));
      if (!up)
        return done->complete(Error("device " + address.id.to_string() + " is at home on the relay " + url +
                                    ", which could not be reached: " + up.error().message()));
      self->dial(address, std::move(alpn), url, std::move(done));
    };
    return relay_->open_visit(*visit, std::move(opened));
  }
  if (visit) relay_->open_visit(*visit, [](Result<void>) {});
  dial(address, std::move(alpn), visit.value_or(std::string()), std::move(done));
}

void EndpointImpl::dial(const PeerAddress& address, std::string alpn, const std::string& via,
                        std::shared_ptr<runtime::Completion<Result<ConnectionHold>>> done) {
  const std::vector<IpAddr> direct = dial_candidates(address.ip_addrs(), dual_stack_);
  std::vector<port::SockAddr> candidates;
  for (const auto& ip : direct) candidates.push_back(port::SockAddr::from(ip));
  // Through a relay too (ours, or the device's when `via` names it), unless
  // the device is reachable only directly and we have no relay.
  std::optional<port::SockAddr> relayed;
  if (relay_) relayed = relay_->address_of(address.id);
  if (candidates.empty() && !relayed)
    return done->complete(Error("no address known for device " + address.id.to_string()));
  Timestamp now = monotonic_now();
  auto session = std::make_shared<Session>(shared_from_this(), RemotePath(std::move(candidates), relayed));
  if (relayed) {
    session->relay_lease = relay_->lease(*relayed);
    // A dial that names the device's relay says where it is now.
    if (address.relay_url()) relay_->route_via(*relayed, via);
  }
  auto quic = QuicConnection::client(*identity_, alpn, address.id, socket_->local(), session->path().quic_address(),
                                     settings_for_path(config_.quic, direct), reset_secret_, *session, now);
  if (!quic) return done->complete(std::move(quic).error());
  session->attach(std::move(*quic));
  sessions_.insert(session);
  for (const auto& cid : session->quic().source_ids()) add_route(cid, session);
  session->set_connect_waiter(std::move(done));
  reschedule(*session);
  mark_dirty(session);
  count_stats();
}

void EndpointImpl::handshake_done(const std::shared_ptr<Session>& session) {
  half_open_.remove(session);
  if (!accept_waiters_.empty()) {
    auto w = accept_waiters_.front();
    accept_waiters_.pop_front();
    w->complete(session->user_ref());
    count_stats();
    return;
  }
  ready_.push_back(session);
  // Nobody is taking connections as fast as they come: the oldest waiting
  // one goes, so an endpoint that stopped accepting cannot be filled up.
  while (ready_.size() > config_.incoming.unclaimed) {
    auto oldest = ready_.front();
    ready_.pop_front();
    ++stat_evicted_;
    oldest->close(kBusyCode, "too many connections waiting");
  }
  count_stats();
}

void EndpointImpl::accept(std::shared_ptr<runtime::Completion<Result<ConnectionHold>>> done) {
  while (!ready_.empty()) {
    auto session = ready_.front();
    ready_.pop_front();
    count_stats();
    if (session->finished()) continue;  // closed before anyone took it
    return done->complete(session->user_ref());
  }
  if (closed_) return done->complete(Error("the endpoint is closed"));
  accept_waiters_.push_back(done);
  std::weak_ptr<runtime::Completion<Result<ConnectionHold>>> weak = done;
  done->on_cancel([this, weak, keep = weak_from_this()] {
    if (keep.expired()) return;
    std::erase_if(accept_waiters_, [&](auto& w) { return w == weak.lock(); });
    if (auto w = weak.lock()) w->complete(Error("accepting was cancelled"));
  });
}

void EndpointImpl::wait_online(std::shared_ptr<runtime::Completion<bool>> done) {
  if (closed_) return done->complete(false);
  if (online_) return done->complete(true);
  online_waiters_.push_back(done);
  std::weak_ptr<runtime::Completion<bool>> weak = done;
  done->on_cancel([this, weak, keep = weak_from_this()] {
    if (keep.expired()) return;
    std::erase_if(online_waiters_, [&](auto& w) { return w == weak.lock(); });
    if (auto w = weak.lock()) w->complete(false);
  });
}

void EndpointImpl::close(std::shared_ptr<runtime::Completion<bool>> done) {
  if (closed_) return done->complete(true);
  std::vector<std::shared_ptr<Session>> sessions(sessions_.begin(), sessions_.end());
  for (auto& s : sessions) s->close(0, "endpoint closed");
  flush();  // the close packets go out now
  closed_ = true;
  CloseReason gone{CloseReason::Kind::Local, false, 0, "the endpoint is closed"};
  for (auto& s : sessions) s->shut_down(gone);
  for (auto& w : accept_waiters_) w->complete(Error("the endpoint is closed"));
  accept_waiters_.clear();
  for (auto& w : online_waiters_) w->complete(false);
  online_waiters_.clear();
  sessions_.clear();
  routes_.clear();
  last_route_ = nullptr;
  timers_.clear();
  half_open_.clear();  // it holds sessions, which hold the endpoint
  dirty_.clear();
  with_events_.clear();
  ready_.clear();
  count_stats();
  timer_.cancel();
  socket_->close();
  online_ = false;
  if (!relay_) return done->complete(true);
  // Done once the relay's tasks have ended, so that none of them still runs
  // when the endpoint's owner goes (a process that exits next, a library
  // unloaded); within a bound, should one of them hang.
  // Whichever comes first completes `done`; the other's call is ignored.
  auto limit = std::make_shared<asio::steady_timer>(strand_, kRelayStopLimit);
  limit->async_wait([done, limit](std::error_code) { done->complete(true); });
  relay_->close([done, limit] {
    limit->cancel();
    done->complete(true);
  });
}

void EndpointImpl::route(const ngtcp2_cid& cid, const std::shared_ptr<Session>& session, bool add) {
  if (closed_) return;
  if (add) return add_route(cid, session);
  auto key = CidKey::of(cid);
  last_route_ = nullptr;
  auto at = routes_.find(key);
  if (at != routes_.end() && at->second == session) routes_.erase(at);
  std::erase(session->route_keys, key);
}

void EndpointImpl::session_finished(const std::shared_ptr<Session>& session) {
  // Closed outright (idle, abandoned): nothing left to say or wait for.
  if (!closed_) asio::post(strand_, [self = shared_from_this(), session] { self->remove(session); });
}

// Forgets a session through what it knows of itself: its routes, its timer,
// its place among incoming connections. Safe to call twice.
void EndpointImpl::remove(const std::shared_ptr<Session>& session) {
  if (sessions_.erase(session) == 0) return;
  std::erase(ready_, session);
  last_route_ = nullptr;
  for (const auto& key : session->route_keys) {
    auto at = routes_.find(key);
    if (at != routes_.end() && at->second == session) routes_.erase(at);
  }
  session->route_keys.clear();
  if (session->timer_key != UINT64_MAX) timers_.erase({session->timer_key, session.get()});
  session->timer_key = UINT64_MAX;
  half_open_.remove(session);
  if (session->incoming_source) incoming_.remove(*session->incoming_source);
  session->incoming_source.reset();
  session->relay_lease.reset();
  count_stats();
}

// ---- sending ----

void EndpointImpl::mark_dirty(const std::shared_ptr<Session>& session) {
  if (closed_ || session->dirty) return;
  session->dirty = true;
  dirty_.push_back(session);
  schedule_flush();
}

void EndpointImpl::mark_events(const std::shared_ptr<Session>& session) {
  if (session->events_pending) return;
  session->events_pending = true;
  with_events_.push_back(session);
  schedule_flush();
}

void EndpointImpl::deliver_events() {
  while (!with_events_.empty()) {
    auto sessions = std::move(with_events_);
    with_events_.clear();
    for (auto& s : sessions) s->deliver_events();
  }
}

void EndpointImpl::schedule_flush() {
  // An I/O turn flushes when its handlers have run.
  if (flush_posted_ || io_turns_ > 0) return;
  flush_posted_ = true;
  // Deferred to this worker's own queue, then onto the strand, which is idle
  // by then: the flush runs on this thread as soon as the current handler
  // returns. Posted to the strand from inside it, the strand would requeue
  // itself as new work and wake the other worker to run it.
  asio::defer(executor_, [self = shared_from_this()] {
    asio::dispatch(self->strand_, [self] {
      self->flush_posted_ = false;
      self->after_io();
    });
  });
}

// The end of an I/O turn. The callers its events woke run first, here, on
// this thread (where their executors allow), and what they write in reply
// joins this turn's packets: an ACK and the answer it made possible leave
// together. Then one flush and one timer update for the whole turn.
void EndpointImpl::after_io() {
  {
    const IoTurn turn(io_turns_);
    run_woken();
    flush();
    deliver_events();  // what writing revealed (a peer that stopped reading)
  }
  // Asked for after the turn's flush (by the events delivered last).
  if ((!dirty_.empty() && !send_blocked_) || !with_events_.empty()) schedule_flush();
  arm_timer(monotonic_now());
}

// A few rounds at most: a caller whose every operation completes at once
// must not keep the socket and the timers waiting; what is left runs as
// ordinary work after the flush.
void EndpointImpl::run_woken() {
  if (in_turn_) {  // a turn's handler reached another turn of this endpoint
    deliver_events();
    return;
  }
  in_turn_ = true;
  {
    runtime::Turn turn;
    for (size_t round = 0; round < kTurnRounds; ++round) {
      deliver_events();
      if (!turn.run_round()) break;
    }
    deliver_events();
  }
  in_turn_ = false;
}

void EndpointImpl::flush() {
  if (closed_) return;
  if (send_blocked_) {
    for (auto& s : dirty_) reschedule(*s);
    return;
  }
  Timestamp now = monotonic_now();
  auto dirty = std::move(dirty_);
  dirty_.clear();
  if (relay_) relay_->start_batch();  // what goes to the relay leaves at the end, in one write
  for (auto& s : dirty) {
    s->dirty = false;
    if (send_blocked_) {
      mark_dirty(s);  // try again once the socket drains
      continue;
    }
    write_session(*s, now);
    reschedule(*s);
  }
  if (relay_) relay_->finish_batch();
  send_pending();
}

// Writes one burst of the session's packets into runs for GSO: several of
// ngtcp2's send quanta, until the congestion window or the socket blocks.
// One quantum per flush costs a system call and a timer update per few
// dozen kilobytes; where the round trip is short, a burst of a few quanta
// is gone before it could queue anywhere. Pacing then spaces the bursts.
// A run holds datagrams of one size, the last one possibly shorter.
void EndpointImpl::write_session(Session& session, Timestamp now) {
  QuicConnection& q = session.quic();
  send_path_probes(session, now);
  auto dests = session.path().destinations();
  if (dests.empty()) return;
  size_t max_packet = q.max_packet_size();
  const size_t quanta = q.smoothed_rtt() < kShortRoundTrip ? kBurstQuantaShortRtt : kBurstQuanta;
  size_t budget = std::max<size_t>(quanta * std::max(q.send_quantum(), max_packet) / max_packet, 1);
  size_t max_segments = socket_->max_segments();
  bool queued = false;
  bool more = true;
  size_t burst_bytes = 0;
  while (more && budget > 0) {
    if (arena_used_ + max_packet > arena_.size() && !send_pending()) {
      mark_dirty(session.shared_from_this());
      break;
    }
    uint8_t* start = arena_.data() + arena_used_;
    size_t size = 0, segment = 0, count = 0;
    while (budget > 0 && count < max_segments && size + max_packet <= kMaxRunBytes &&
           arena_used_ + size + max_packet <= arena_.size()) {
      port::SockAddr ignored;
      size_t n = q.write(start + size, max_packet, ignored, now);
      if (n == 0) {
        more = false;
        break;
      }
      --budget;
      burst_bytes += n;
      if (count > 0 && n > segment) {
        // A larger packet cannot join this run: it starts the next one.
        queue_run(dests, start, size, segment);
        queued = true;
        arena_used_ += size;
        std::memmove(arena_.data() + arena_used_, start + size, n);
        start = arena_.data() + arena_used_;
        size = n;
        segment = n;
        count = 1;
        continue;
      }
      if (count == 0) segment = n;
      size += n;
      ++count;
      if (n < segment) break;
    }
    if (count > 0) {
      queue_run(dests, start, size, segment);
      queued = true;
      arena_used_ += size;
    }
  }
  if (queued) session.path().sent();
  q.wrote_burst(now, burst_bytes, !more);
  // Out of budget with more to say: pacing lets it go on at the next expiry.
}

// A probe due on a direct address under validation goes to that address
// alone; the remote's own probes are echoed inside the connection, over the
// path in use.
void EndpointImpl::send_path_probes(Session& session, Timestamp now) {
  QuicConnection& q = session.quic();
  while (auto probe = session.path().due_probe()) {
    auto datagram = path_probe(q.remote_cid(), probe->nonce);
    send_stateless(probe->to, datagram.data(), datagram.size());
  }
  send_path_candidates(session, now);
  for (const auto& nonce : session.take_probe_echoes()) {
    const auto echo = probe_echo(nonce);
    if (!send_datagram(session, echo, now)) break;
  }
}

// On the relay, our addresses go to the remote inside the connection, the
// public ones (as the home relay sees us) first, so it can punch towards us.
void EndpointImpl::send_path_candidates(Session& session, Timestamp now) {
  // Room for at least the frame's type and count, or none go at all.
  const size_t room = session.quic().max_datagram_payload();
  if (!config_.punch_holes || room < 2) return session.path().no_candidates();
  if (!session.path().candidates_due()) return;
  std::vector<IpAddr> ours = relay_ ? relay_->observed_addresses() : std::vector<IpAddr>{};
  for (const auto& ip : direct_addresses()) ours.push_back(ip);
  const auto frame = path_candidates_frame(dial_candidates(ours, dual_stack_), room);
  if (!send_datagram(session, frame, now)) session.path().candidates_unsent();
}

// `data` in a DATAGRAM frame to the path's destinations. Frames that were
// waiting may fill a packet first: that packet goes out too, and the
// datagram is tried again in the next one. False when it could not go now.
bool EndpointImpl::send_datagram(Session& session, std::span<const uint8_t> data, Timestamp now) {
  constexpr int kPacketsPerDatagram = 4;
  QuicConnection& q = session.quic();
  const auto dests = session.path().destinations();
  if (dests.empty()) return false;
  for (int packet = 0; packet < kPacketsPerDatagram; ++packet) {
    if (arena_used_ + q.max_packet_size() > arena_.size() && !send_pending()) return false;
    uint8_t* at = arena_.data() + arena_used_;
    const auto written = q.write_datagram(at, q.max_packet_size(), data, now);
    if (written.size == 0) return false;
    queue_run(dests, at, written.size, written.size);
    arena_used_ += written.size;
    if (written.carried) return true;
  }
  return false;
}

void EndpointImpl::queue_run(std::span<const port::SockAddr> dests, const uint8_t* data, size_t size, size_t segment) {
  stat_datagrams_sent_.fetch_add(dests.size() * ((size + segment - 1) / segment), std::memory_order_relaxed);
  for (const auto& to : dests) {
    if (relay_ && is_relay_stand_in(to)) relay_->send(to, data, size, segment);  // copied out at once
    else pending_.push_back({to, data, size, segment});
  }
}

// Hands the queued runs to the socket. False when the kernel's buffer is
// full; the rest goes out when the socket is writable again.
bool EndpointImpl::send_pending() {
  if (send_blocked_) return false;
  if (runs_sent_ < pending_.size()) {
    sendv_.clear();
    for (size_t i = runs_sent_; i < pending_.size(); ++i)
      sendv_.push_back({&pending_[i].to, pending_[i].data, pending_[i].size, pending_[i].segment});
    runs_sent_ += socket_->send(sendv_);
  }
  if (runs_sent_ < pending_.size()) {
    send_blocked_ = true;
    wait_writable();
    return false;
  }
  pending_.clear();
  runs_sent_ = 0;
  arena_used_ = 0;
  return true;
}

void EndpointImpl::wait_writable() {
  socket_->async_wait_writable(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
    if (ec || self->closed_) return;
    self->send_blocked_ = false;
    if (self->send_pending()) self->after_io();
  }));
}

// ---- timers ----

// Keeps the session's place in the ordered set of wake-ups in step with its
// core's expiry (or the end of its closing period).
void EndpointImpl::reschedule(Session& session) {
  if (closed_ || !sessions_.contains(session.shared_from_this())) return;
  Timestamp key = session.finished() ? session.closing_until : session.quic().expiry();
  if (!session.finished()) {
    // Path probes and candidates are due on their own schedule too.
    const auto wake = session.path().next_wake();
    if (wake != RemotePath::Clock::time_point::max())
      key = std::min(key, static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              wake.time_since_epoch()).count()));
  }
  if (key == session.timer_key) return;
  if (session.timer_key != UINT64_MAX) timers_.erase({session.timer_key, &session});
  session.timer_key = key;
  if (key != UINT64_MAX) timers_.insert({key, &session});
}

void EndpointImpl::arm_timer(Timestamp now) {
  if (closed_) return;
  Timestamp earliest = timers_.empty() ? UINT64_MAX : timers_.begin()->first;
  // Re-arming costs a system call: keep a wake-up earlier than needed if it
  // is only a little early (deadlines that creep later with every batch) or
  // still far off (a loss timer's, which is usually moved later before it
  // fires), and let it find nothing due and arm again. One that is due soon
  // and far too early (a delayed ACK's, when the ACK left with a reply) is
  // moved: its idle wake-up would cost more than the call.
  if (earliest >= timer_at_) {
    const bool little_early = earliest - timer_at_ <= kEarlyWakeKept;
    const bool far_off = timer_at_ > now + kEarlyWakeKept;
    if (little_early || far_off) return;
  }
  timer_at_ = earliest;
  ++timer_generation_;
  if (earliest == UINT64_MAX) {
    timer_.cancel();  // nothing to wake for
    return;
  }
  auto delay = std::chrono::nanoseconds(earliest > now ? earliest - now : 0);
  timer_.expires_after(delay);
  timer_.async_wait(asio::bind_executor(
      strand_, [self = shared_from_this(), generation = timer_generation_](std::error_code) {
        if (generation != self->timer_generation_ || self->closed_) return;
        self->on_timer();
      }));
}

void EndpointImpl::on_timer() {
  timer_at_ = UINT64_MAX;
  Timestamp now = monotonic_now();
  const uint64_t sent_before = stat_datagrams_sent_.load(std::memory_order_relaxed);
  {
    const IoTurn turn(io_turns_);
    run_due(now);
  }
  after_io();
  if (stat_datagrams_sent_.load(std::memory_order_relaxed) == sent_before)
    stat_idle_timer_wakes_.fetch_add(1, std::memory_order_relaxed);
}

// Runs only the sessions that are due, taken from the front of the set.
void EndpointImpl::run_due(Timestamp now) {
  std::vector<std::shared_ptr<Session>> due;
  for (auto at = timers_.begin(); at != timers_.end() && at->first <= now; ++at)
    due.push_back(at->second->shared_from_this());
  for (auto& s : due) {
    if (s->finished()) {
      if (s->closing_until <= now) remove(s);
      continue;
    }
    s->quic().on_expiry(now);
    s->check_state();
    reschedule(*s);
    mark_dirty(s);
  }
}

}  // namespace tavorin::net
