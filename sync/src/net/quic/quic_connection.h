// QuicConnection: one QUIC connection's protocol state on top of ngtcp2, with
// its streams' buffers and flow control. It does no I/O and keeps no clock:
// datagrams go in through read(), packets come out of write(), and expiry()
// says when on_expiry() must run. The endpoint moves the bytes and owns time.
//
// Not thread-safe: the endpoint calls it from its strand only.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/quic/byte_queue.h"
#include "net/quic/quic_settings.h"
#include "net/quic/timestamp.h"
#include "net/close_reason.h"
#include "net/endpoint_id.h"
#include "net/quic/tls_identity.h"
#include "port/udp_socket.h"

namespace tavorin::net {


// One stream's state. The connection owns it while ngtcp2 knows the stream;
// the endpoint's handles share it so buffered data outlives the stream's close.
struct QuicStream {
  int64_t id = -1;
  // Sending half: send.begin() is the acknowledged offset, send.end() what
  // the application has written; `sent` is what ngtcp2 has taken.
  ByteQueue send;
  uint64_t sent = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  bool send_done = false;     // everything written, fin included, is acknowledged
  bool send_reset = false;    // we reset it
  bool peer_stopped = false;          // the peer asked us to stop sending
  bool stopped_with_all_acked = false;  // ...having acknowledged every byte written
  std::optional<uint64_t> stop_code;  // its code, when known (the stream's close tells it)
  bool in_send_queue = false;
  // A write found the buffer full: acknowledgements wake it once there is
  // room worth a wake-up.
  bool writer_waiting = false;
  // Receiving half. A reader that writes each piece to a file between reads
  // lets the queue fill and empty by megabytes, up to the stream's window:
  // drained chunks up to the initial window stay for reuse (and go when the
  // stream's end has been read or reading stops) rather than being freed,
  // handed back to the kernel by the allocator and faulted in again (with
  // two kept, a song download took 36k to 78k page faults and 320 to 590
  // madvise calls per GiB).
  static constexpr size_t kReceiveSpareChunks = (4 << 20) / ByteQueue::kChunk;
  ByteQueue recv{kReceiveSpareChunks};
  // A reader waiting while nothing is buffered lends its buffer: bytes that
  // arrive go straight into it instead of through `recv` (one copy fewer);
  // `lent_filled` counts them.
  std::span<uint8_t> lent;
  size_t lent_filled = 0;
  bool recv_fin = false;
  std::optional<uint64_t> reset_code;  // the peer reset its sending half
  bool recv_stopped = false;           // we stopped reading
  bool closed = false;                 // ngtcp2 has forgotten the stream
};

class QuicEvents {
 public:
  virtual ~QuicEvents() = default;
  // Server: the handshake completed. Client: the server confirmed it, which
  // is also the sign that the server accepted our key.
  virtual void on_handshake_done() = 0;
  virtual void on_remote_stream(const std::shared_ptr<QuicStream>& stream) = 0;
  // Data arrived, space freed, the peer stopped or reset, or the stream closed.
  virtual void on_stream_changed(QuicStream& stream) = 0;
  virtual void on_local_streams_available() = 0;
  virtual void on_connection_id(const ngtcp2_cid& cid, bool added) = 0;
  // A DATAGRAM frame arrived (the path layer's probe echoes).
  virtual void on_datagram(std::span<const uint8_t> data) = 0;
};

// Secret for stateless reset tokens, fixed for the endpoint's lifetime.
using ResetSecret = std::array<uint8_t, 32>;

class QuicConnection {
 public:
  enum class State { Handshaking, Open, Closing, Draining, Closed };

  static Result<std::unique_ptr<QuicConnection>> client(const TlsIdentity& identity, const std::string& alpn,
                                                        const EndpointId& expected, const port::SockAddr& local,
                                                        const port::SockAddr& remote, const QuicSettings& settings,
                                                        const ResetSecret& secret, QuicEvents& events,
                                                        Timestamp now);
  // `initial` is the client's first packet, already checked by ngtcp2_accept.
  // After a Retry, `retried_from` is the destination ID of the client's very
  // first Initial, as the token it brought back says.
  static Result<std::unique_ptr<QuicConnection>> server(const TlsIdentity& identity,
                                                        const std::vector<std::string>& alpns,
                                                        const ngtcp2_pkt_hd& initial, const port::SockAddr& local,
                                                        const port::SockAddr& remote, const QuicSettings& settings,
                                                        const ResetSecret& secret, QuicEvents& events,
                                                        Timestamp now, const ngtcp2_cid* retried_from = nullptr);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  State state() const { return state_; }
  bool is_server() const { return server_; }
  const std::optional<CloseReason>& close_reason() const { return close_reason_; }
  const std::optional<EndpointId>& remote_id() const { return tls_peer_.proven; }
  std::string alpn() const;
  const port::SockAddr& remote() const { return remote_; }
  std::vector<ngtcp2_cid> source_ids() const;
  const ngtcp2_cid& original_dcid() const { return original_dcid_; }

  // Feeds one datagram from `from`.
  // True when ngtcp2 took the packet (it decrypted and belonged here).
  bool read(const port::SockAddr& from, const uint8_t* data, size_t size, Timestamp now);
  // Writes at most one packet into `out` and returns its size and
  // destination; 0 when there is nothing to send now. While closing, the
  // close packet comes out once per call to resend_close().
  size_t write(uint8_t* out, size_t capacity, port::SockAddr& to, Timestamp now);
  // Writes one packet into `out`, carrying `data` as a DATAGRAM frame when it
  // fits: frames that were waiting go first, so a packet may come back full
  // without it (`carried` false). Such a packet must be sent all the same,
  // since ngtcp2 counts it as sent. Size 0 when no packet can go now (not
  // open, congestion, or a peer without DATAGRAM or with a smaller limit).
  struct DatagramWrite {
    size_t size = 0;
    bool carried = false;
  };
  DatagramWrite write_datagram(uint8_t* out, size_t capacity, std::span<const uint8_t> data, Timestamp now);
  // The largest DATAGRAM payload the peer takes (0 before its transport
  // parameters arrive, or when it takes none).
  size_t max_datagram_payload() const;
  // The connection ID the peer is addressed by now.
  ngtcp2_cid remote_cid() const;
  // Call after each burst of writes (pacing) with its size; `drained` when
  // the burst ended because nothing more was waiting to be sent.
  void wrote_burst(Timestamp now, size_t bytes, bool drained);
  size_t send_quantum() const;
  // The smoothed round-trip time (the initial estimate before a sample).
  Timestamp smoothed_rtt() const;
  // Room a packet may need (probes may exceed the path's usual size).
  size_t max_packet_size() const;

  Timestamp expiry() const;
  void on_expiry(Timestamp now);
  // Application close with a code and reason the peer can read back.
  void close(uint64_t code, const std::string& reason, Timestamp now);
  // Queues the close packet again (a packet arrived while closing).
  void resend_close() { close_pending_ = !close_packet_.empty(); }
  // End of the closing or draining period: three probe timeouts from now.
  Timestamp closing_period_end(Timestamp now) const;
  // Gives up without telling the peer (endpoint shutdown after close).
  void abandon(CloseReason reason);

  // Streams. open_bidi gives nullptr while the peer allows no more.
  std::shared_ptr<QuicStream> open_bidi();
  size_t send_space(const QuicStream& s) const;
  size_t wake_room() const;
  size_t stream_write(QuicStream& s, const uint8_t* data, size_t size);
  // stream_write without the copy: the bytes stay where they are, `owner`
  // holding them, until acknowledged (ngtcp2 sends them from there).
  size_t stream_write_shared(QuicStream& s, const std::shared_ptr<const void>& owner, const uint8_t* data,
                             size_t size);
  void stream_finish(QuicStream& s);
  void stream_reset(QuicStream& s, uint64_t code);
  void stream_stop(QuicStream& s, uint64_t code);
  // Copies buffered bytes out and returns flow-control credit for them.
  size_t stream_read(QuicStream& s, uint8_t* out, size_t size);
  // While `recv` is empty, arriving bytes go into `into`, a waiting reader's
  // buffer that must stay valid until the loan ends by one of the two calls
  // below.
  void stream_lend(QuicStream& s, std::span<uint8_t> into);
  // The reader takes what landed in its buffer: returns the count and gives
  // its credit back, like stream_read.
  size_t stream_take_lent(QuicStream& s);
  // The reader went away without the bytes (cancelled, dropped): they go
  // back to the front of `recv`, so nothing is lost.
  static void stream_return_lent(QuicStream& s);

 private:
  QuicConnection(QuicEvents& events, const QuicSettings& settings, bool server);
  void attach(std::unique_ptr<TlsSession> tls);
  static const ngtcp2_callbacks& callbacks(bool server);
  void fail(int liberr, Timestamp now);
  void fail_tls(Timestamp now);
  void enter_closing(const ngtcp2_connection_close_error& error, Timestamp now);
  void read_peer_close();
  size_t write_packet(uint8_t* out, size_t capacity, port::SockAddr& to, Timestamp now);
  void queue_send(const std::shared_ptr<QuicStream>& s);
  size_t take_for_send(QuicStream& s, size_t size);
  std::shared_ptr<QuicStream> find(int64_t id) const;
  void give_credit(QuicStream& s, size_t n);

  // ngtcp2 callbacks.
  static int on_handshake_completed(ngtcp2_conn*, void* self);
  static int on_handshake_confirmed(ngtcp2_conn*, void* self);
  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                                 size_t size, void* self, void* stream);
  static int on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t size, void* self, void* stream);
  static int on_stream_open(ngtcp2_conn*, int64_t id, void* self);
  static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* self, void* stream);
  static int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t code, void* self, void* stream);
  static int on_extend_streams(ngtcp2_conn*, uint64_t max, void* self);
  static int on_extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t max, void* self, void* stream);
  static void on_rand(uint8_t* dest, size_t size, const ngtcp2_rand_ctx*);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t size, void* self);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* self);
  static int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* self);
  static int on_recv_datagram(ngtcp2_conn*, uint32_t flags, const uint8_t* data, size_t size, void* self);

  QuicEvents& events_;
  QuicSettings settings_;
  bool server_;
  ResetSecret secret_{};
  ngtcp2_conn* conn_ = nullptr;
  TlsPeer tls_peer_;
  std::unique_ptr<TlsSession> tls_;
  port::SockAddr local_, remote_;
  ngtcp2_cid original_dcid_{};
  State state_ = State::Handshaking;
  std::optional<CloseReason> close_reason_;
  bool got_stateless_reset_ = false;
  std::vector<uint8_t> close_packet_;
  bool close_pending_ = false;
  size_t unpaced_bytes_ = 0;  // written since the last pacing update
  std::unordered_map<int64_t, std::shared_ptr<QuicStream>> streams_;
  std::deque<std::shared_ptr<QuicStream>> send_queue_;
  std::vector<std::shared_ptr<QuicStream>> stopped_while_writing_;
};

}  // namespace tavorin::net
