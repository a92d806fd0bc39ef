/*
 * Joins callers' asynchronous operations to one QUIC connection and its streams. An operation
 * parks its completion in a stream handle or a queue, and progress() completes it once the
 * stream's state allows. Stream changes only note an id in changed_; deliver_events() later runs
 * progress() for the noted streams and then lets the send budget wake held-back writers. When the
 * connection leaves its working states, check_state() sets finished_ and ends whatever still
 * waits. The close reason and the remote address are kept under close_mutex_.
 */
#include "net/session.h"

#include "net/path_candidates.h"
#include "net/path_probe.h"

#include <algorithm>
#include <cstdio>

namespace tavorin::net {

// The last reference may go on any thread, so the work is posted to the strand; the captured
// pointer keeps the session alive until it has run.
ConnectionRef::~ConnectionRef() {
  auto s = std::move(session);
  if (!s) return;
  asio::post(s->strand(), [s] { s->released(); });
}

Session::Session(std::shared_ptr<SessionOwner> owner, RemotePath path)
    : owner_(std::move(owner)),
      send_budget_(std::make_shared<ConnectionSendBudget>(owner_->send_budget())),
      path_(std::move(path)) {}

Session::~Session() = default;

const Strand& Session::strand() const { return owner_->strand(); }

std::optional<CloseReason> Session::close_reason() const {
  std::lock_guard lock(close_mutex_);
  return close_reason_;
}

// Callers and stream handles share this one reference. The session holds it weakly, since the
// reference holds the session and a strong pointer back would keep both alive for good.
std::shared_ptr<ConnectionRef> Session::user_ref() {
  if (auto ref = user_.lock()) return ref;
  auto ref = std::make_shared<ConnectionRef>(shared_from_this());
  user_ = ref;
  return ref;
}

void Session::released() {
  // A new reference may have been made between the drop and this posted call, so user_ is looked
  // at again.
  if (!user_.expired() || finished_) return;
  close(0, {});
}

void Session::path_changed() {
  const PathKind kind = path_.kind();
  if (kind == path_kind_.load()) return;
  path_kind_.store(kind);
  std::lock_guard lock(close_mutex_);
  if (kind == PathKind::Direct) remote_address_ = path_.destinations().front().to_endpoint();
  else remote_address_.reset();
}

std::optional<IpAddr> Session::direct_address() const {
  std::lock_guard lock(close_mutex_);
  return remote_address_;
}

Error Session::connection_error() const {
  auto reason = close_reason().value_or(CloseReason{});
  return Error("connection lost: " + reason.to_string(), reason);
}

void Session::want_flush() { owner_->mark_dirty(shared_from_this()); }

void Session::set_connect_waiter(std::shared_ptr<runtime::Completion<Result<ConnectionHold>>> waiter) {
  connecting_ = std::move(waiter);
  // Weak, because the session holds the waiter and the waiter holds this callback. The callback
  // does not complete the waiter itself; it leaves that to check_state().
  std::weak_ptr<Session> weak = shared_from_this();
  connecting_->on_cancel([weak] {
    if (auto self = weak.lock()) {
      self->quic_->abandon({CloseReason::Kind::Local, false, 0, "connecting was cancelled"});
      self->check_state();
    }
  });
}

void Session::on_handshake_done() {
  if (!quic_->remote_id()) {  // cannot happen: the handshake requires a key
    quic_->close(1, "no key", monotonic_now());
    return;
  }
  remote_id_ = *quic_->remote_id();
  alpn_ = quic_->alpn();
  path_.connection_up();
  {
    std::lock_guard lock(close_mutex_);
    if (auto dests = path_.destinations(); !dests.empty() && path_.kind() != PathKind::Relay)
      remote_address_ = dests.front().to_endpoint();
  }
  if (quic_->is_server()) {
    owner_->handshake_done(shared_from_this());
  } else if (connecting_) {
    connecting_->complete(user_ref());
    connecting_.reset();
  }
}

// Can be called after anything that may have moved the connection's state; the part below the
// first test runs once. The reason is stored before any waiter ends, because connection_error()
// reads it.
void Session::check_state() {
  auto state = quic_->state();
  if (finished_ || state == QuicConnection::State::Handshaking || state == QuicConnection::State::Open) return;
  finished_ = true;
  {
    std::lock_guard lock(close_mutex_);
    close_reason_ = quic_->close_reason().value_or(CloseReason{});
  }
  if (connecting_) {
    auto reason = close_reason().value_or(CloseReason{});
    connecting_->complete(Error("connecting failed: " + reason.to_string(), reason));
    connecting_.reset();
  }
  finish_waiters(connection_error());
  // A connection that is fully closed is handed back to the owner now; otherwise closing_until
  // records when its closing period ends.
  if (state == QuicConnection::State::Closed) {
    owner_->session_finished(shared_from_this());
  } else {
    closing_until = quic_->closing_period_end(monotonic_now());
  }
}

void Session::shut_down(const CloseReason& reason) {
  quic_->abandon(reason);
  check_state();
}

// Needs finished_ to be set already: progress() relies on it to end waiting reads and writes with
// an error. A read that still has bytes to take gets those instead. Streams nobody accepted are
// dropped.
void Session::finish_waiters(const Error& error) {
  for (auto& w : accept_waiters_) w->complete(error);
  accept_waiters_.clear();
  for (auto& w : open_waiters_) w->complete(error);
  open_waiters_.clear();
  incoming_.clear();
  for (auto& [id, weak] : handles_)
    if (auto h = weak.lock()) progress(*h);
}

StreamHold Session::make_stream(const std::shared_ptr<QuicStream>& stream) {
  auto h = std::make_shared<StreamHandle>();
  // Each handle holds the user reference, so an open stream keeps the connection from being closed
  // by released() even after the caller drops the connection itself.
  h->connection = user_ref();
  h->session = shared_from_this();
  h->stream = stream;
  handles_[stream->id] = h;
  // Set with the first stream and not in the constructor, where weak_from_this() would still be
  // empty.
  if (!waking_set_) {
    waking_set_ = true;
    send_budget_->set_wake([weak = weak_from_this()](const std::vector<int64_t>& streams) {
      if (auto self = weak.lock()) self->budget_woke(streams);
    });
  }
  // Attached before the caller gets the handle, so nothing it writes escapes the budget.
  stream->send.set_account(send_budget_);
  return h;
}

void Session::open_bi(std::shared_ptr<runtime::Completion<Result<StreamHold>>> done) {
  if (finished_) return done->complete(connection_error());
  // A newcomer may not overtake callers already waiting, so it tries at once only when the line is
  // empty.
  if (open_waiters_.empty()) {
    if (auto s = quic_->open_bidi()) return done->complete(make_stream(s));
  }
  open_waiters_.push_back(done);
  std::weak_ptr<runtime::Completion<Result<StreamHold>>> weak = done;
  // `this` is used only after `keep` shows the session is alive. The completion is held weakly
  // because it owns this callback.
  done->on_cancel([this, weak, keep = weak_from_this()] {
    if (keep.expired()) return;
    std::erase_if(open_waiters_, [&](auto& w) { return w == weak.lock(); });
    if (auto w = weak.lock()) w->complete(Error("opening a stream was cancelled"));
  });
}

void Session::on_local_streams_available() {
  while (!open_waiters_.empty()) {
    // The stream is opened before the waiter is taken out, so a refusal leaves that waiter first
    // in line for the next call.
    auto s = quic_->open_bidi();
    if (!s) break;
    auto w = open_waiters_.front();
    open_waiters_.pop_front();
    w->complete(make_stream(s));
  }
}

void Session::accept_bi(std::shared_ptr<runtime::Completion<Result<StreamHold>>> done) {
  // Streams and accept waiters never queue at the same time: a waiter is added only when incoming_
  // is empty, and on_remote_stream() queues a stream only when nobody waits.
  if (!incoming_.empty()) {
    auto s = incoming_.front();
    incoming_.pop_front();
    return done->complete(make_stream(s));
  }
  if (finished_) return done->complete(connection_error());
  accept_waiters_.push_back(done);
  std::weak_ptr<runtime::Completion<Result<StreamHold>>> weak = done;
  done->on_cancel([this, weak, keep = weak_from_this()] {
    if (keep.expired()) return;
    std::erase_if(accept_waiters_, [&](auto& w) { return w == weak.lock(); });
    if (auto w = weak.lock()) w->complete(Error("accepting a stream was cancelled"));
  });
}

void Session::on_remote_stream(const std::shared_ptr<QuicStream>& stream) {
  if (!accept_waiters_.empty()) {
    auto w = accept_waiters_.front();
    accept_waiters_.pop_front();
    w->complete(make_stream(stream));
    return;
  }
  incoming_.push_back(stream);
}

void Session::close(uint64_t code, const std::string& reason) {
  // A later close changes nothing, so the first code and reason stand.
  if (finished_) return;
  quic_->close(code, reason, monotonic_now());
  check_state();
  want_flush();
}

void Session::on_connection_id(const ngtcp2_cid& cid, bool added) {
  owner_->route(cid, shared_from_this(), added);
}

void Session::on_datagram(std::span<const uint8_t> data) {
  if (auto named = parse_path_candidates(data)) {
    // A candidate message is used up here even when hole punching is off, and is not tried as a
    // probe echo.
    if (!owner_->punches_holes()) return;
    // Probes go out to them on the next write (hole punching, path.h).
    path_.punch(candidates_to_probe(*named, owner_->dual_stack()));
    want_flush();
    return;
  }
  auto nonce = parse_probe_echo(data);
  // An echo counts only if the path knows its nonce; other datagrams are dropped without an
  // answer.
  if (nonce && path_.probe_answered(*nonce)) path_changed();
}

void Session::probe_received(const ProbeNonce& nonce, const port::SockAddr& from) {
  // Probes beyond the bound are ignored while that many echoes are queued, so a flood of them
  // cannot grow the list.
  if (finished_ || probe_echoes_.size() >= RemotePath::kMaxValidations) return;
  path_.probed_from(from);
  probe_echoes_.push_back(nonce);
  want_flush();
}

// Once per packet on a busy stream: the common repeat costs no search and
// no reference count.
void Session::on_stream_changed(QuicStream& stream) {
  // With changed_ holding 4 and 8, another change of 8 costs one comparison and one of 4 a search;
  // neither is added twice.
  if ((changed_.empty() || changed_.back() != stream.id) &&
      std::find(changed_.begin(), changed_.end(), stream.id) == changed_.end())
    changed_.push_back(stream.id);
  if (!events_pending) owner_->mark_events(shared_from_this());
}

void Session::deliver_events() {
  // The flag and the list are taken before any progress() runs, so changes made meanwhile start a
  // new round and do not disturb the list being walked.
  events_pending = false;
  auto changed = std::move(changed_);
  changed_.clear();
  for (int64_t id : changed) {
    auto it = handles_.find(id);
    if (it == handles_.end()) continue;
    auto h = it->second.lock();
    if (!h) {
      handles_.erase(it);
      continue;
    }
    progress(*h);
  }
  // Comes after the streams have moved on, so memory they gave back is offered in the same round.
  send_budget_->endpoint().wake();
}

// Streams the send budget let go on are handled with the next events.
void Session::budget_woke(const std::vector<int64_t>& streams) {
  // Only noted, not written here: write_some() could call wait() and change the budget's line
  // while wake() is still walking it.
  for (int64_t id : streams)
    if (std::find(changed_.begin(), changed_.end(), id) == changed_.end()) changed_.push_back(id);
  if (!streams.empty()) owner_->mark_events(shared_from_this());
}

// Writes what the stream's bound and the send budget let in; a writer held
// back by the budget waits in its line.
size_t Session::write_some(StreamHandle& h) {
  QuicStream& s = *h.stream;
  // With 100 bytes left to write, stream space for 60 and a budget of 40, the stream joins the
  // budget's line, at most 40 go in, and the rest stays in write_from.
  const size_t room = std::min(h.write_from.size(), quic_->send_space(s));
  const size_t allowed =
      h.write_owner ? send_budget_->writable_shared(s.send, room) : send_budget_->writable(s.send, room);
  if (allowed < room) send_budget_->wait(s.id);
  const size_t n = h.write_owner ? quic_->stream_write_shared(s, h.write_owner, h.write_from.data(), allowed)
                                 : quic_->stream_write(s, h.write_from.data(), allowed);
  // Whatever held the rest back, the stream's acknowledgements wake it.
  if (n < h.write_from.size()) s.writer_waiting = true;
  h.write_from = h.write_from.subspan(n);
  return n;
}

// Lets waiting reads, writes and stop-waits go on as far as the stream allows.
void Session::progress(StreamHandle& h) {
  // Each part below moves its waiter out of the handle before completing it, so the caller can
  // start its next operation on the same handle from the completion.
  QuicStream& s = *h.stream;
  if (h.reader && h.reader->pending()) {
    std::optional<Result<size_t>> result;
    // The order of the cases matters: a reset hides bytes not yet read, but those bytes come
    // before the end of the stream, a stop or a lost connection.
    if (s.reset_code) {
      result = Error::stream_reset(*s.reset_code);
    } else if (s.lent_filled > 0 || s.recv.size() > 0) {
      // What landed in the reader's buffer comes first; later bytes follow
      // from the queue. Both give credit back.
      const size_t lent = quic_->stream_take_lent(s);
      // With a 1000-byte buffer, 300 bytes landed in it and 900 in the queue, 700 more are copied
      // behind the 300; the read returns 1000 and 200 stay queued.
      result = lent + quic_->stream_read(s, h.read_into.data() + lent, h.read_into.size() - lent);
      want_flush();
    } else if (s.recv_fin) {
      result = size_t{0};
    } else if (s.recv_stopped) {
      result = Error("reading was stopped");
    } else if (finished_) {
      result = connection_error();
    }
    if (result) {
      // The loan ends before the completion runs, since the caller may free or reuse the buffer
      // from then on.
      s.lent = {};
      auto reader = std::move(h.reader);
      reader->complete(std::move(*result));
    } else {
      // With nothing to give yet, the caller's buffer is lent to the stream, so arriving bytes can
      // land there directly.
      quic_->stream_lend(s, h.read_into);
    }
  }
  if (h.writer && h.writer->pending()) {
    std::optional<Result<void>> result;
    if (s.peer_stopped) {
      result = Error("the peer stopped reading the stream");
    } else if (s.send_reset) {
      result = Error("the stream was reset");
    } else if (finished_) {
      result = connection_error();
    } else {
      const size_t n = write_some(h);
      // An empty write is complete at once, and with `fin` it just ends the stream. Completion
      // means the bytes are queued, not that the peer has them.
      const bool all_queued = h.write_from.empty();
      const bool ends = all_queued && h.finish_after_write;
      if (ends) quic_->stream_finish(s);  // in the same step as the last bytes
      if (n || ends) want_flush();
      if (all_queued) result = Result<void>();
    }
    if (result) {
      h.write_owner.reset();
      auto writer = std::move(h.writer);
      writer->complete(std::move(*result));
    }
  }
  if (!h.stop_waiters.empty()) {
    std::optional<Result<std::optional<uint64_t>>> result;
    // Waiters get the peer's code if it stopped reading, an empty value if sending ended some
    // other way, and an error if the connection went first.
    if (s.peer_stopped) result = std::optional<uint64_t>(s.stop_code.value_or(0));
    else if (s.send_done || s.send_reset || s.closed) result = std::optional<uint64_t>();
    else if (finished_) result = connection_error();
    if (result) {
      auto waiters = std::move(h.stop_waiters);
      for (auto& w : waiters) w->complete(*result);
    }
  }
  // A sending half that is over keeps no chunks for later.
  if (s.send_done || s.send_reset || s.peer_stopped) s.send.trim();
}

void Session::read(const std::shared_ptr<StreamHandle>& h, std::span<uint8_t> into,
                   std::shared_ptr<runtime::Completion<Result<size_t>>> done) {
  // One read at a time, as the handle has room for a single reader and buffer. `into` must stay
  // valid until `done` completes.
  if (h->reader && h->reader->pending()) return done->complete(Error("a read is already waiting"));
  if (into.empty()) return done->complete(size_t{0});
  h->reader = done;
  h->read_into = into;
  std::weak_ptr<StreamHandle> weak = h;
  done->on_cancel([weak] {
    if (auto handle = weak.lock(); handle && handle->reader) {
      // A cancelled read takes nothing: bytes that landed in its buffer go
      // back to the stream for the next read.
      QuicConnection::stream_return_lent(*handle->stream);
      auto reader = std::move(handle->reader);
      reader->complete(Error("reading was cancelled"));
    }
  });
  progress(*h);
}

void Session::write(const std::shared_ptr<StreamHandle>& h, std::span<const uint8_t> data, bool fin,
                    std::shared_ptr<runtime::Completion<Result<void>>> done, std::shared_ptr<const void> owner) {
  if (h->writer && h->writer->pending()) return done->complete(Error("a write is already waiting"));
  if (h->stream->fin_queued) return done->complete(Error("the stream is finished"));
  h->writer = done;
  h->write_from = data;
  h->write_owner = std::move(owner);
  h->finish_after_write = fin;
  std::weak_ptr<StreamHandle> weak = h;
  // Cancelling stops what is not yet queued; bytes that earlier steps put in the stream stay
  // there.
  done->on_cancel([weak] {
    if (auto handle = weak.lock(); handle && handle->writer) {
      handle->write_owner.reset();
      auto writer = std::move(handle->writer);
      writer->complete(Error("writing was cancelled"));
    }
  });
  progress(*h);
}

void Session::finish(const std::shared_ptr<StreamHandle>& h, std::shared_ptr<runtime::Completion<Result<void>>> done) {
  QuicStream& s = *h->stream;
  // A peer that stopped reading once it had acknowledged every byte written
  // holds all of it: the end would tell it nothing more. This is how a
  // reader that has its whole message and is done often ends a stream,
  // before the writer's finish comes round.
  if (s.peer_stopped && s.stopped_with_all_acked) return done->complete({});
  if (s.peer_stopped) return done->complete(Error("the peer stopped reading the stream"));
  if (s.send_reset) return done->complete(Error("the stream was reset"));
  // Tested after the stream's own state, so a finish whose bytes were all acknowledged still
  // succeeds once the connection is gone.
  if (finished_) return done->complete(connection_error());
  quic_->stream_finish(s);
  want_flush();
  done->complete({});
}

void Session::reset(const std::shared_ptr<StreamHandle>& h, uint64_t code,
                    std::shared_ptr<runtime::Completion<Result<void>>> done) {
  if (finished_) return done->complete(connection_error());
  quic_->stream_reset(*h->stream, code);
  want_flush();
  // Lets a waiting write or stop-wait see the reset now, not with the next events.
  progress(*h);
  done->complete({});
}

void Session::stop(const std::shared_ptr<StreamHandle>& h, uint64_t code,
                   std::shared_ptr<runtime::Completion<Result<void>>> done) {
  if (finished_) return done->complete(connection_error());
  quic_->stream_stop(*h->stream, code);
  want_flush();
  progress(*h);
  done->complete({});
}

void Session::stopped(const std::shared_ptr<StreamHandle>& h,
                      std::shared_ptr<runtime::Completion<Result<std::optional<uint64_t>>>> done) {
  // Unlike reads and writes, several of these may wait at once; progress() below answers right
  // away if the outcome is already known.
  h->stop_waiters.push_back(done);
  std::weak_ptr<StreamHandle> weak = h;
  std::weak_ptr<runtime::Completion<Result<std::optional<uint64_t>>>> weak_done = done;
  done->on_cancel([weak, weak_done] {
    auto handle = weak.lock();
    auto w = weak_done.lock();
    if (!handle || !w) return;
    std::erase(handle->stop_waiters, w);
    w->complete(Error("waiting was cancelled"));
  });
  progress(*h);
}

void Session::drop_send(const std::shared_ptr<StreamHandle>& h) {
  QuicStream& s = *h->stream;
  // A stream whose end is queued is left to deliver it. One dropped without a finish is reset, so
  // the peer does not take the cut-off data for the whole.
  if (finished_ || s.closed || s.fin_queued || s.send_reset) return;
  quic_->stream_reset(s, 0);
  s.send.trim();
  // The trim may have given chunks back, so other writers get their chance now.
  send_budget_->endpoint().wake();
  want_flush();
}

void Session::drop_recv(const std::shared_ptr<StreamHandle>& h) {
  QuicStream& s = *h->stream;
  // Done before the early return, because the lent buffer belongs to the caller and must not be
  // written to once the handle is dropped.
  QuicConnection::stream_return_lent(s);  // counted with the rest when the stop gives credit back
  if (finished_ || s.closed || s.recv_fin || s.reset_code || s.recv_stopped) return;
  quic_->stream_stop(s, 0);
  want_flush();
}

}  // namespace tavorin::net
