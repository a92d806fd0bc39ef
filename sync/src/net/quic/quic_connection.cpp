#include "net/quic/quic_connection.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include "port/random_bytes.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tavorin::net {
namespace {

constexpr size_t kCidLength = 16;
// Room for a frame of eight IPv6 candidates (path_candidates.h) and more.
constexpr uint64_t kMaxDatagramFrame = 256;

QuicConnection* self_of(void* p) { return static_cast<QuicConnection*>(p); }

ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLength;
  port::fill_random({cid.data, kCidLength});
  return cid;
}

ngtcp2_path path_of(const port::SockAddr& local, const port::SockAddr& remote) {
  ngtcp2_path path{};
  path.local.addr = static_cast<ngtcp2_sockaddr*>(const_cast<void*>(local.data()));
  path.local.addrlen = local.len;
  path.remote.addr = static_cast<ngtcp2_sockaddr*>(const_cast<void*>(remote.data()));
  path.remote.addrlen = remote.len;
  return path;
}

ngtcp2_cc_algo cc_algo_of(CongestionControl algorithm) {
  switch (algorithm) {
    case CongestionControl::kCubic:
      return NGTCP2_CC_ALGO_CUBIC;
    case CongestionControl::kBbr:
      return NGTCP2_CC_ALGO_BBR;
    case CongestionControl::kBbr2:
    case CongestionControl::kByPath:  // chosen before a connection is made; v2 if not
      break;
  }
  return NGTCP2_CC_ALGO_BBR2;
}

void fill_settings(ngtcp2_settings& s, const QuicSettings& q, Timestamp now) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.cc_algo = cc_algo_of(q.congestion_control);
  s.max_tx_udp_payload_size = q.max_udp_payload;
  s.max_window = q.max_connection_window;
  s.max_stream_window = q.max_stream_window;
  s.ack_thresh = q.ack_threshold;
  s.handshake_timeout = static_cast<ngtcp2_duration>(q.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
}

void fill_params(ngtcp2_transport_params& p, const QuicSettings& q) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = q.stream_window;
  p.initial_max_stream_data_bidi_remote = q.stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = q.connection_window;
  p.initial_max_streams_bidi = q.max_incoming_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(q.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 4;
  p.disable_active_migration = 1;
  p.max_ack_delay = static_cast<ngtcp2_duration>(q.max_ack_delay.count()) * NGTCP2_MICROSECONDS;
  // DATAGRAM frames carry the path layer's probe echoes and address
  // candidates, nothing else.
  p.max_datagram_frame_size = kMaxDatagramFrame;
}

}  // namespace

const ngtcp2_callbacks& QuicConnection::callbacks(bool server) {
  static const std::array<ngtcp2_callbacks, 2> tables = [] {
    ngtcp2_callbacks both{};
    both.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    both.encrypt = ngtcp2_crypto_encrypt_cb;
    both.decrypt = ngtcp2_crypto_decrypt_cb;
    both.hp_mask = ngtcp2_crypto_hp_mask_cb;
    both.update_key = ngtcp2_crypto_update_key_cb;
    both.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    both.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    both.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    both.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    both.handshake_completed = on_handshake_completed;
    both.handshake_confirmed = on_handshake_confirmed;
    both.recv_stream_data = on_recv_stream_data;
    both.acked_stream_data_offset = on_acked;
    both.stream_open = on_stream_open;
    both.stream_close = on_stream_close;
    both.stream_reset = on_stream_reset;
    both.extend_max_local_streams_bidi = on_extend_streams;
    both.extend_max_stream_data = on_extend_stream_data;
    both.rand = on_rand;
    both.get_new_connection_id = on_new_cid;
    both.remove_connection_id = on_remove_cid;
    both.recv_stateless_reset = on_stateless_reset;
    both.recv_datagram = on_recv_datagram;
    ngtcp2_callbacks client = both, server = both;
    client.client_initial = ngtcp2_crypto_client_initial_cb;
    client.recv_retry = ngtcp2_crypto_recv_retry_cb;
    server.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    return std::array<ngtcp2_callbacks, 2>{client, server};
  }();
  return tables[server ? 1 : 0];
}

QuicConnection::QuicConnection(QuicEvents& events, const QuicSettings& settings, bool server)
    : events_(events), settings_(settings), server_(server) {}

Result<std::unique_ptr<QuicConnection>> QuicConnection::client(const TlsIdentity& identity, const std::string& alpn,
                                                               const EndpointId& expected, const port::SockAddr& local,
                                                               const port::SockAddr& remote, const QuicSettings& settings,
                                                               const ResetSecret& secret, QuicEvents& events,
                                                               Timestamp now) {
  std::unique_ptr<QuicConnection> c(new QuicConnection(events, settings, false));
  c->secret_ = secret;
  c->local_ = local;
  c->remote_ = remote;
  c->tls_peer_.expected = expected;
  ngtcp2_cid dcid = random_cid(), scid = random_cid();
  ngtcp2_settings s;
  fill_settings(s, settings, now);
  ngtcp2_transport_params p;
  fill_params(p, settings);
  ngtcp2_path path = path_of(c->local_, c->remote_);
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks(false), &s, &p,
                                  nullptr, c.get());
  if (rv != 0) return Error(std::string("QUIC client: ") + ngtcp2_strerror(rv));
  auto tls = TlsSession::client(identity, {alpn}, &c->tls_peer_);
  if (!tls) return std::move(tls).error();
  c->attach(std::move(*tls));
  return c;
}

Result<std::unique_ptr<QuicConnection>> QuicConnection::server(const TlsIdentity& identity,
                                                               const std::vector<std::string>& alpns,
                                                               const ngtcp2_pkt_hd& initial, const port::SockAddr& local,
                                                               const port::SockAddr& remote, const QuicSettings& settings,
                                                               const ResetSecret& secret, QuicEvents& events,
                                                               Timestamp now, const ngtcp2_cid* retried_from) {
  std::unique_ptr<QuicConnection> c(new QuicConnection(events, settings, true));
  c->secret_ = secret;
  c->local_ = local;
  c->remote_ = remote;
  c->original_dcid_ = retried_from ? *retried_from : initial.dcid;
  ngtcp2_cid scid = random_cid();
  ngtcp2_settings s;
  fill_settings(s, settings, now);
  ngtcp2_transport_params p;
  fill_params(p, settings);
  p.original_dcid = c->original_dcid_;
  if (retried_from) {
    // The client came back with our Retry's token: its address is proven,
    // and it must see the Retry's ID confirmed in our parameters.
    p.retry_scid = initial.dcid;
    p.retry_scid_present = 1;
    s.token = initial.token;
  }
  p.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, secret.data(), secret.size(), &scid);
  ngtcp2_path path = path_of(c->local_, c->remote_);
  int rv = ngtcp2_conn_server_new(&c->conn_, &initial.scid, &scid, &path, initial.version, &callbacks(true), &s, &p,
                                  nullptr, c.get());
  if (rv != 0) return Error(std::string("QUIC server: ") + ngtcp2_strerror(rv));
  auto tls = TlsSession::server(identity, alpns, &c->tls_peer_);
  if (!tls) return std::move(tls).error();
  c->attach(std::move(*tls));
  return c;
}

// The last step of both constructions: the TLS session drives the handshake
// of the new ngtcp2 connection, which keeps itself alive while idle.
void QuicConnection::attach(std::unique_ptr<TlsSession> tls) {
  tls_ = std::move(tls);
  tls_peer_.conn = conn_;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->native());
  ngtcp2_conn_set_keep_alive_timeout(conn_,
                                     static_cast<ngtcp2_duration>(settings_.keep_alive.count()) * NGTCP2_MILLISECONDS);
}

QuicConnection::~QuicConnection() {
  for (auto& [id, s] : streams_) s->closed = true;
  if (conn_) ngtcp2_conn_del(conn_);
  tls_.reset();
}

std::string QuicConnection::alpn() const { return tls_ ? tls_->selected_alpn() : std::string(); }

std::vector<ngtcp2_cid> QuicConnection::source_ids() const {
  std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_));
  ngtcp2_conn_get_scid(conn_, ids.data());
  return ids;
}

bool QuicConnection::read(const port::SockAddr& from, const uint8_t* data, size_t size, Timestamp now) {
  if (state_ == State::Closing) {
    resend_close();
    return false;
  }
  if (state_ == State::Draining || state_ == State::Closed) return false;
  ngtcp2_path path = path_of(local_, from);
  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data, size, now);
  if (rv == 0) return true;
  if (rv == NGTCP2_ERR_DRAINING) {
    read_peer_close();
    state_ = State::Draining;
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    abandon({CloseReason::Kind::Local, false, 0, "dropped"});
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    fail_tls(now);
  } else {
    fail(rv, now);
  }
  return false;
}

void QuicConnection::read_peer_close() {
  if (got_stateless_reset_) {
    close_reason_ = CloseReason{CloseReason::Kind::Reset, true, 0, {}};
    return;
  }
  ngtcp2_connection_close_error error;
  ngtcp2_conn_get_connection_close_error(conn_, &error);
  const ngtcp2_connection_close_error* e = &error;
  CloseReason r;
  r.by_peer = true;
  r.code = e->error_code;
  // The reason points into the connection's memory: copy it now.
  if (e->reason && e->reasonlen) r.reason.assign(reinterpret_cast<const char*>(e->reason), e->reasonlen);
  switch (e->type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION: r.kind = CloseReason::Kind::Application; break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: r.kind = CloseReason::Kind::IdleTimeout; break;
    default: r.kind = CloseReason::Kind::Transport; break;
  }
  close_reason_ = std::move(r);
}

void QuicConnection::fail(int liberr, Timestamp now) {
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_set_transport_error_liberr(&e, liberr, nullptr, 0);
  close_reason_ = CloseReason{CloseReason::Kind::Transport, false, e.error_code, ngtcp2_strerror(liberr)};
  enter_closing(e, now);
}

// A TLS failure closes with the alert GnuTLS raised (no common protocol,
// a rejected key...), which is what the peer reads as the transport code.
void QuicConnection::fail_tls(Timestamp now) {
  uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  if (alert == 0) alert = 80;  // internal_error
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert, nullptr, 0);
  std::string why = "TLS alert " + std::to_string(alert);
  if (alert == kAlertNoApplicationProtocol) why += " (no common application protocol)";
  if (alert == 42 && tls_peer_.expected && !tls_peer_.proven) why += " (the peer is not the device dialled)";
  close_reason_ = CloseReason{CloseReason::Kind::Transport, false, e.error_code, why};
  enter_closing(e, now);
}

void QuicConnection::enter_closing(const ngtcp2_connection_close_error& error, Timestamp now) {
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    state_ = State::Draining;
    return;
  }
  close_packet_.resize(max_packet_size());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, close_packet_.data(),
                                                      close_packet_.size(), &error, now);
  if (n <= 0) {
    close_packet_.clear();
    state_ = State::Draining;  // nothing to say; just wait the period out
    return;
  }
  close_packet_.resize(static_cast<size_t>(n));
  close_pending_ = true;
  state_ = State::Closing;
}

void QuicConnection::close(uint64_t code, const std::string& reason, Timestamp now) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  close_reason_ = CloseReason{CloseReason::Kind::Application, false, code, reason};
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                       reason.size());
  enter_closing(e, now);
}

void QuicConnection::abandon(CloseReason reason) {
  if (!close_reason_) close_reason_ = std::move(reason);
  state_ = State::Closed;
  close_pending_ = false;
}

Timestamp QuicConnection::closing_period_end(Timestamp now) const { return now + 3 * ngtcp2_conn_get_pto(conn_); }

// Path MTU probes are larger than the packets sent before they succeed, so
// the room offered is the configured maximum, not the current packet size.
size_t QuicConnection::max_packet_size() const {
  return std::max(settings_.max_udp_payload, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
}
size_t QuicConnection::send_quantum() const { return ngtcp2_conn_get_send_quantum(conn_); }

Timestamp QuicConnection::smoothed_rtt() const {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return stat.smoothed_rtt;
}

// Pacing spaces bursts by their size. A small burst that emptied what was
// waiting (a request, an echo, an ACK) leaves the next send time where it
// was: moved on, it would fall due a microsecond later with nothing to send,
// which costs a timer armed, a wake-up and the timer armed again. Its bytes
// still count, since ngtcp2 spaces the next update by everything written
// after the last one; updating at least once per send quantum keeps that
// spacing to what one burst would get.
void QuicConnection::wrote_burst(Timestamp now, size_t bytes, bool drained) {
  unpaced_bytes_ += bytes;
  if (drained && unpaced_bytes_ < send_quantum()) return;
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  unpaced_bytes_ = 0;
}

QuicConnection::DatagramWrite QuicConnection::write_datagram(uint8_t* out, size_t capacity,
                                                             std::span<const uint8_t> data, Timestamp now) {
  if (state_ != State::Open) return {};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  ngtcp2_vec vec{const_cast<uint8_t*>(data.data()), data.size()};
  int accepted = 0;
  auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &info, out, capacity, &accepted, 0, 0, &vec, 1, now);
  if (n < 0 && ngtcp2_err_is_fatal(static_cast<int>(n))) fail(static_cast<int>(n), now);
  if (n <= 0) return {};
  return {static_cast<size_t>(n), accepted != 0};
}

size_t QuicConnection::max_datagram_payload() const {
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote || remote->max_datagram_frame_size < 3) return 0;
  // The frame's type byte and its length, a varint of 1 or 2 bytes here.
  const uint64_t frame = std::min<uint64_t>(remote->max_datagram_frame_size, kMaxDatagramFrame);
  return static_cast<size_t>(frame - 1 - (frame - 2 < 64 ? 1 : 2));
}

ngtcp2_cid QuicConnection::remote_cid() const { return *ngtcp2_conn_get_dcid(conn_); }

size_t QuicConnection::write(uint8_t* out, size_t capacity, port::SockAddr& to, Timestamp now) {
  size_t n = write_packet(out, capacity, to, now);
  // Events wait until the packet is complete: ngtcp2 takes no other calls
  // while it is assembling one.
  auto stopped = std::move(stopped_while_writing_);
  stopped_while_writing_.clear();
  for (auto& s : stopped) events_.on_stream_changed(*s);
  return n;
}

size_t QuicConnection::write_packet(uint8_t* out, size_t capacity, port::SockAddr& to, Timestamp now) {
  if (state_ == State::Closing) {
    if (!close_pending_ || capacity < close_packet_.size()) return 0;
    close_pending_ = false;
    std::memcpy(out, close_packet_.data(), close_packet_.size());
    to = remote_;
    return close_packet_.size();
  }
  if (state_ != State::Open && state_ != State::Handshaking) return 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  for (;;) {
    std::shared_ptr<QuicStream> s;
    while (!send_queue_.empty() && !s) {
      s = send_queue_.front();
      send_queue_.pop_front();
      s->in_send_queue = false;
      bool has_data = s->sent < s->send.end() || (s->fin_queued && !s->fin_sent);
      if (s->closed || s->send_reset || !has_data) s.reset();
    }
    ngtcp2_vec vec[4];
    size_t nvec = 0;
    // MORE lets further streams share the packet; without a stream the
    // packet is finished.
    uint32_t flags = 0;
    int64_t id = -1;
    if (s) {
      id = s->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      nvec = s->send.pieces(s->sent, vec, 4);
      uint64_t offered = 0;
      for (size_t i = 0; i < nvec; ++i) offered += vec[i].len;
      // FIN only with the last byte, never with a prefix of what is left.
      if (s->fin_queued && s->sent + offered == s->send.end()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize taken = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, out, capacity, &taken, flags, id, vec, nvec, now);
    if (s && taken >= 0) {
      s->sent += static_cast<uint64_t>(taken);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->send.end()) s->fin_sent = true;
    }
    bool blocked = n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                   n == NGTCP2_ERR_STREAM_NOT_FOUND;
    // ngtcp2 shuts a stream's sending half when the peer sends STOP_SENDING;
    // this is where that shows.
    if (s && n == NGTCP2_ERR_STREAM_SHUT_WR && !s->send_reset && !s->peer_stopped) {
      s->peer_stopped = true;
      s->stopped_with_all_acked = s->send.size() == 0;
      s->send.clear();
      stopped_while_writing_.push_back(s);
    }
    // A stream with more to say goes to the back of the queue, so streams
    // take turns packet by packet. One blocked by its own flow control waits
    // for extend_max_stream_data to requeue it.
    if (s && !blocked && (s->sent < s->send.end() || (s->fin_queued && !s->fin_sent))) queue_send(s);
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (blocked) continue;
    if (n < 0) {
      fail(static_cast<int>(n), now);
      return write_packet(out, capacity, to, now);
    }
    if (n == 0) return 0;
    std::memcpy(to.data(), ps.path.remote.addr, ps.path.remote.addrlen);
    to.len = static_cast<uint32_t>(ps.path.remote.addrlen);
    return static_cast<size_t>(n);
  }
}

Timestamp QuicConnection::expiry() const {
  if (state_ != State::Open && state_ != State::Handshaking) return UINT64_MAX;
  return ngtcp2_conn_get_expiry(conn_);
}

void QuicConnection::on_expiry(Timestamp now) {
  if (state_ != State::Open && state_ != State::Handshaking) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    abandon({CloseReason::Kind::IdleTimeout, false, 0, {}});
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    abandon({CloseReason::Kind::Local, false, 0, "the handshake timed out"});
  } else {
    fail(rv, now);
  }
}

std::shared_ptr<QuicStream> QuicConnection::find(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void QuicConnection::queue_send(const std::shared_ptr<QuicStream>& s) {
  if (s->in_send_queue || s->closed) return;
  s->in_send_queue = true;
  send_queue_.push_back(s);
}

std::shared_ptr<QuicStream> QuicConnection::open_bidi() {
  if (state_ != State::Open) return nullptr;
  auto s = std::make_shared<QuicStream>();
  // ngtcp2 hands the stream back to its callbacks, valid while it knows the
  // stream, which is while streams_ holds it.
  if (ngtcp2_conn_open_bidi_stream(conn_, &s->id, s.get()) != 0) return nullptr;
  streams_[s->id] = s;
  return s;
}

size_t QuicConnection::send_space(const QuicStream& s) const {
  size_t held = s.send.size();
  return held >= settings_.send_buffer ? 0 : settings_.send_buffer - held;
}

// A quarter of the buffer, at most 256 KiB: a writer woken for less would
// wake again at once.
size_t QuicConnection::wake_room() const { return std::min<size_t>(settings_.send_buffer / 4, 256 * 1024); }

// How much of `size` bytes the stream takes now; a writer left with the
// rest waits for acknowledgements to make room.
size_t QuicConnection::take_for_send(QuicStream& s, size_t size) {
  if (s.closed || s.fin_queued || s.send_reset || s.peer_stopped) return 0;
  size_t take = std::min(size, send_space(s));
  if (take < size) s.writer_waiting = true;
  return take;
}

size_t QuicConnection::stream_write(QuicStream& s, const uint8_t* data, size_t size) {
  const size_t take = take_for_send(s, size);
  if (take == 0) return 0;
  s.send.append(data, take);
  if (auto shared = find(s.id)) queue_send(shared);
  return take;
}

size_t QuicConnection::stream_write_shared(QuicStream& s, const std::shared_ptr<const void>& owner,
                                           const uint8_t* data, size_t size) {
  const size_t take = take_for_send(s, size);
  if (take == 0) return 0;
  s.send.append_shared(owner, data, take);
  if (auto shared = find(s.id)) queue_send(shared);
  return take;
}

void QuicConnection::stream_finish(QuicStream& s) {
  if (s.closed || s.fin_queued || s.send_reset) return;
  s.fin_queued = true;
  if (auto shared = find(s.id)) queue_send(shared);
}

void QuicConnection::stream_reset(QuicStream& s, uint64_t code) {
  if (s.send_reset || s.send_done) return;
  s.send_reset = true;
  s.send.clear();
  if (!s.closed && state_ == State::Open) ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
}

void QuicConnection::stream_stop(QuicStream& s, uint64_t code) {
  if (s.recv_stopped) return;
  s.recv_stopped = true;
  give_credit(s, s.recv.size());
  s.recv.clear();
  s.recv.trim();
  if (!s.closed && !s.recv_fin && !s.reset_code && state_ == State::Open)
    ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
}

size_t QuicConnection::stream_read(QuicStream& s, uint8_t* out, size_t size) {
  size_t n = s.recv.read(out, size);
  give_credit(s, n);
  if (s.recv_fin && s.recv.size() == 0) s.recv.trim();  // nothing more will come
  return n;
}

void QuicConnection::stream_lend(QuicStream& s, std::span<uint8_t> into) {
  if (s.recv.size() > 0 || s.recv_stopped || s.reset_code) return;
  s.lent = into;
  s.lent_filled = 0;
}

size_t QuicConnection::stream_take_lent(QuicStream& s) {
  s.lent = {};
  const size_t n = std::exchange(s.lent_filled, 0);
  give_credit(s, n);
  return n;
}

void QuicConnection::stream_return_lent(QuicStream& s) {
  const size_t n = std::exchange(s.lent_filled, 0);
  if (n > 0) s.recv.unread(s.lent.data(), n);
  s.lent = {};
}

// Flow-control credit goes back only as the application consumes bytes,
// which is what holds a fast sender to the pace of a slow reader.
void QuicConnection::give_credit(QuicStream& s, size_t n) {
  if (n == 0 || state_ != State::Open) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* p) {
  auto* self = self_of(p);
  if (self->server_) {
    self->state_ = State::Open;
    self->events_.on_handshake_done();
  }
  return 0;
}

int QuicConnection::on_handshake_confirmed(ngtcp2_conn*, void* p) {
  auto* self = self_of(p);
  if (!self->server_) {
    self->state_ = State::Open;
    self->events_.on_handshake_done();
  }
  return 0;
}

int QuicConnection::on_stream_open(ngtcp2_conn*, int64_t id, void* p) {
  auto* self = self_of(p);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<QuicStream>();
  s->id = id;
  self->streams_[id] = s;
  ngtcp2_conn_set_stream_user_data(self->conn_, id, s.get());
  self->events_.on_remote_stream(s);
  return 0;
}

int QuicConnection::on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t, uint64_t, const uint8_t* data,
                                        size_t size, void* p, void* stream) {
  auto* self = self_of(p);
  auto* s = static_cast<QuicStream*>(stream);
  if (!s) return 0;
  if (s->recv_stopped) {
    self->give_credit(*s, size);
  } else {
    // Bytes arrive in order; they may go to a lent buffer only while
    // nothing older waits in `recv`.
    size_t direct = 0;
    if (size > 0 && s->recv.size() == 0 && s->lent_filled < s->lent.size()) {
      direct = std::min(size, s->lent.size() - s->lent_filled);
      std::memcpy(s->lent.data() + s->lent_filled, data, direct);
      s->lent_filled += direct;
    }
    if (direct < size) s->recv.append(data + direct, size - direct);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
  self->events_.on_stream_changed(*s);
  return 0;
}

int QuicConnection::on_acked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t size, void* p, void* stream) {
  auto* self = self_of(p);
  if (!stream) return 0;
  QuicStream& s = *static_cast<QuicStream*>(stream);
  const size_t footprint_before = s.send.footprint();
  s.send.drop_until(offset + size);
  // Acknowledgements come every other packet; the stream's owner hears of
  // one only when it matters: everything is delivered, a waiting writer has
  // room enough to be worth waking, or memory went back to the send budget,
  // where writers of other streams may be waiting for it.
  if (!s.send_done && s.fin_sent && s.send.size() == 0 && s.sent == s.send.end()) {
    s.send_done = true;
    self->events_.on_stream_changed(s);
  } else if (s.writer_waiting && (s.send.size() == 0 || self->send_space(s) >= self->wake_room())) {
    s.writer_waiting = false;
    self->events_.on_stream_changed(s);
  } else if (s.send.footprint() < footprint_before) {
    self->events_.on_stream_changed(s);
  }
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* p, void*) {
  auto* self = self_of(p);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto s = it->second;
  self->streams_.erase(it);
  s->closed = true;
  // A sending half that ends unfinished was stopped by the peer, and the
  // close carries its code.
  if (!s->send_done && !s->send_reset && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) &&
      !(s->fin_sent && s->send.size() == 0)) {
    s->peer_stopped = true;
    s->stopped_with_all_acked = s->send.size() == 0;
    s->stop_code = code;
  }
  if (s->fin_sent && !s->peer_stopped) s->send_done = true;
  if (!ngtcp2_conn_is_local_stream(self->conn_, id)) ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
  self->events_.on_stream_changed(*s);
  return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* p, void*) {
  auto* self = self_of(p);
  auto s = self->find(id);
  if (!s) return 0;
  s->reset_code = code;
  // Unread bytes are dropped, a waiting reader's too; their credit goes back
  // to the connection.
  const size_t dropped = s->recv.size() + std::exchange(s->lent_filled, 0);
  s->lent = {};
  if (self->state_ == State::Open && dropped) ngtcp2_conn_extend_max_offset(self->conn_, dropped);
  s->recv.clear();
  self->events_.on_stream_changed(*s);
  return 0;
}

int QuicConnection::on_extend_streams(ngtcp2_conn*, uint64_t, void* p) {
  self_of(p)->events_.on_local_streams_available();
  return 0;
}

int QuicConnection::on_extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* p, void*) {
  auto* self = self_of(p);
  if (auto s = self->find(id)) self->queue_send(s);
  return 0;
}

void QuicConnection::on_rand(uint8_t* dest, size_t size, const ngtcp2_rand_ctx*) { port::fill_random({dest, size}); }

int QuicConnection::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t size, void* p) {
  auto* self = self_of(p);
  cid->datalen = size;
  port::fill_random({cid->data, size});
  if (ngtcp2_crypto_generate_stateless_reset_token(token, self->secret_.data(), self->secret_.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  self->events_.on_connection_id(*cid, true);
  return 0;
}

int QuicConnection::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* p) {
  self_of(p)->events_.on_connection_id(*cid, false);
  return 0;
}

int QuicConnection::on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t size, void* p) {
  self_of(p)->events_.on_datagram({data, size});
  return 0;
}

int QuicConnection::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* p) {
  self_of(p)->got_stateless_reset_ = true;
  return 0;
}

}  // namespace tavorin::net
