// SessionOwner: what a Session needs from the endpoint that owns it. The
// endpoint implements it; sessions see nothing else of the endpoint.
// Every call is made on the owner's strand.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <memory>

namespace tavorin::net {

class Session;
class SendBudget;
using Strand = asio::strand<asio::any_io_executor>;

class SessionOwner {
 public:
  virtual ~SessionOwner() = default;

  virtual const Strand& strand() const = 0;
  // The handshake of `session` is complete: hand it to an acceptor.
  virtual void handshake_done(const std::shared_ptr<Session>& session) = 0;
  // Datagrams for `cid` go to `session` (add) or no longer do.
  virtual void route(const ngtcp2_cid& cid, const std::shared_ptr<Session>& session, bool add) = 0;
  // `session` has packets to send.
  virtual void mark_dirty(const std::shared_ptr<Session>& session) = 0;
  // `session` has stream events to deliver once the current batch is read.
  virtual void mark_events(const std::shared_ptr<Session>& session) = 0;
  // What bounds the memory of every session's send buffers.
  virtual const std::shared_ptr<SendBudget>& send_budget() const = 0;
  // `session` has ended and can be forgotten.
  virtual void session_finished(const std::shared_ptr<Session>& session) = 0;
  // Whether the endpoint's socket reaches IPv6 addresses.
  virtual bool dual_stack() const = 0;
  // Whether relayed connections exchange addresses and punch through NATs.
  virtual bool punches_holes() const = 0;
};

}  // namespace tavorin::net
