// Session: the endpoint's side of one connection. It owns the protocol core
// (QuicConnection) and the path, and keeps the callers waiting on the
// connection and its streams until the core's events let them go on.
// Everything here runs on the endpoint's strand.
#pragma once

#include <asio/strand.hpp>
#include <deque>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <unordered_map>
#include <vector>

#include "net/cid_key.h"
#include "net/error.h"
#include "net/incoming_limits.h"
#include "net/path.h"
#include "net/peer_address.h"
#include "net/quic/quic_connection.h"
#include "net/send_budget.h"
#include "net/session_owner.h"
#include "runtime/completion.h"

namespace tavorin::net {

class Session;
struct ConnectionRef;
struct StreamHandle;
// What the public handles (Connection, the stream halves) are made from.
using ConnectionHold = std::shared_ptr<ConnectionRef>;
using StreamHold = std::shared_ptr<StreamHandle>;

// What the application's stream halves share.
struct StreamHandle {
  std::shared_ptr<ConnectionRef> connection;  // keeps the connection open
  std::shared_ptr<Session> session;
  std::shared_ptr<QuicStream> stream;

  std::shared_ptr<runtime::Completion<Result<size_t>>> reader;
  std::span<uint8_t> read_into;
  std::shared_ptr<runtime::Completion<Result<void>>> writer;
  std::span<const uint8_t> write_from;
  std::shared_ptr<const void> write_owner;  // the bytes are sent from where they are
  bool finish_after_write = false;  // the waiting write ends the stream
  std::vector<std::shared_ptr<runtime::Completion<Result<std::optional<uint64_t>>>>> stop_waiters;
};

// The application's hold on a connection; the last one gone closes it.
struct ConnectionRef {
  explicit ConnectionRef(std::shared_ptr<Session> s) : session(std::move(s)) {}
  ConnectionRef(const ConnectionRef&) = delete;
  ConnectionRef& operator=(const ConnectionRef&) = delete;
  ~ConnectionRef();
  std::shared_ptr<Session> session;
};

class Session final : public QuicEvents, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<SessionOwner> owner, RemotePath path);
  ~Session() override;

  void attach(std::unique_ptr<QuicConnection> quic) { quic_ = std::move(quic); }
  QuicConnection& quic() { return *quic_; }
  RemotePath& path() { return path_; }
  const Strand& strand() const;

  // Set once the handshake is done; read from any thread afterwards.
  const EndpointId& remote_id() const { return remote_id_; }
  const std::string& alpn() const { return alpn_; }
  std::optional<CloseReason> close_reason() const;
  bool finished() const { return finished_; }
  // Where datagrams go while the path is direct. Read from any thread.
  std::optional<IpAddr> direct_address() const;
  // The kind of path in use as of the last datagram. Read from any thread.
  PathKind path_kind() const { return path_kind_.load(); }
  // On the strand, after the path heard from an address.
  void path_changed();

  // The application's hold on this connection (shared while one exists).
  std::shared_ptr<ConnectionRef> user_ref();
  // A client waiting for its handshake.
  void set_connect_waiter(std::shared_ptr<runtime::Completion<Result<ConnectionHold>>> waiter);

  // Both halves of the new stream share the hold.
  void open_bi(std::shared_ptr<runtime::Completion<Result<StreamHold>>> done);
  void accept_bi(std::shared_ptr<runtime::Completion<Result<StreamHold>>> done);
  void close(uint64_t code, const std::string& reason);
  // The application dropped its last handle.
  void released();

  // Stream operations, from the public halves.
  void read(const std::shared_ptr<StreamHandle>& h, std::span<uint8_t> into,
            std::shared_ptr<runtime::Completion<Result<size_t>>> done);
  // With `owner`, the bytes are held in place, not copied (SendStream::write_shared).
  void write(const std::shared_ptr<StreamHandle>& h, std::span<const uint8_t> data, bool fin,
             std::shared_ptr<runtime::Completion<Result<void>>> done, std::shared_ptr<const void> owner = nullptr);
  void finish(const std::shared_ptr<StreamHandle>& h, std::shared_ptr<runtime::Completion<Result<void>>> done);
  void reset(const std::shared_ptr<StreamHandle>& h, uint64_t code, std::shared_ptr<runtime::Completion<Result<void>>> done);
  void stop(const std::shared_ptr<StreamHandle>& h, uint64_t code, std::shared_ptr<runtime::Completion<Result<void>>> done);
  void stopped(const std::shared_ptr<StreamHandle>& h,
               std::shared_ptr<runtime::Completion<Result<std::optional<uint64_t>>>> done);
  void drop_send(const std::shared_ptr<StreamHandle>& h);
  void drop_recv(const std::shared_ptr<StreamHandle>& h);

  // After the core read packets or ran its timer: notices a close.
  void check_state();
  // Lets waiting callers go on after a batch of datagrams: stream events are
  // gathered during the batch so a reader takes a whole batch at once.
  void deliver_events();
  bool events_pending = false;
  // The endpoint is going away: fail every waiter.
  void shut_down(const CloseReason& reason);

  // QuicEvents.
  void on_handshake_done() override;
  void on_remote_stream(const std::shared_ptr<QuicStream>& stream) override;
  void on_stream_changed(QuicStream& stream) override;
  void on_local_streams_available() override;
  void on_connection_id(const ngtcp2_cid& cid, bool added) override;
  void on_datagram(std::span<const uint8_t> data) override;

  // The remote probed a path to us: its nonce goes back inside the
  // connection. At most a few wait at once.
  void probe_received(const ProbeNonce& nonce, const port::SockAddr& from);
  std::vector<ProbeNonce> take_probe_echoes() { return std::exchange(probe_echoes_, {}); }

  // Endpoint bookkeeping.
  bool dirty = false;
  Timestamp closing_until = 0;
  Timestamp timer_key = UINT64_MAX;          // its entry in the endpoint's timers
  std::vector<CidKey> route_keys;            // the connection IDs routed to it
  std::optional<SourceKey> incoming_source;  // where an incoming connection came from
  std::shared_ptr<const void> relay_lease;   // keeps its relayed device's stand-in address

 private:
  StreamHold make_stream(const std::shared_ptr<QuicStream>& stream);
  void progress(StreamHandle& h);
  void finish_waiters(const Error& error);
  Error connection_error() const;
  void want_flush();
  size_t write_some(StreamHandle& h);
  void budget_woke(const std::vector<int64_t>& streams);

  std::shared_ptr<SessionOwner> owner_;
  std::shared_ptr<ConnectionSendBudget> send_budget_;
  bool waking_set_ = false;
  RemotePath path_;
  std::unique_ptr<QuicConnection> quic_;
  EndpointId remote_id_;
  std::string alpn_;
  bool finished_ = false;
  std::weak_ptr<ConnectionRef> user_;

  mutable std::mutex close_mutex_;
  std::optional<CloseReason> close_reason_;
  std::optional<IpAddr> remote_address_;
  std::atomic<PathKind> path_kind_{PathKind::None};

  std::shared_ptr<runtime::Completion<Result<ConnectionHold>>> connecting_;
  std::deque<std::shared_ptr<QuicStream>> incoming_;
  std::deque<std::shared_ptr<runtime::Completion<Result<StreamHold>>>> accept_waiters_;
  std::deque<std::shared_ptr<runtime::Completion<Result<StreamHold>>>> open_waiters_;
  std::unordered_map<int64_t, std::weak_ptr<StreamHandle>> handles_;
  std::vector<int64_t> changed_;
  std::vector<ProbeNonce> probe_echoes_;
};

}  // namespace tavorin::net
