/*
 * Forwards a connection handle's calls to the session behind it. Opening, accepting and closing
 * are handed to the session's strand; the getters call the session directly on the caller's
 * thread. Opening and accepting both wait for a stream hold and pass it through both_halves, which
 * turns it into a send and a receive half or hands on the error.
 */
#include "net/connection.h"

#include "net/session.h"
#include "runtime/on_strand.h"

namespace tavorin::net {

Connection::Connection(std::shared_ptr<ConnectionRef> ref) : ref_(std::move(ref)) {}

const EndpointId& Connection::remote_id() const { return ref_->session->remote_id(); }
const std::string& Connection::alpn() const { return ref_->session->alpn(); }

namespace {

Result<BiStream> both_halves(Result<StreamHold> stream) {
  if (!stream) return std::move(stream).error();
  return BiStream{SendStream(*stream), RecvStream(*stream)};
}

}  // namespace

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  // The work on the strand uses this copy of the session, so it does not go back to the handle's
  // own member.
  auto s = ref_->session;
  auto opening = [s](auto done) { s->open_bi(std::move(done)); };
  auto opened = co_await runtime::on_strand<Result<StreamHold>>(s->strand(), std::move(opening));
  co_return both_halves(std::move(opened));
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto s = ref_->session;
  auto accepting = [s](auto done) { s->accept_bi(std::move(done)); };
  auto accepted = co_await runtime::on_strand<Result<StreamHold>>(s->strand(), std::move(accepting));
  co_return both_halves(std::move(accepted));
}

void Connection::close(uint64_t code, std::string_view reason) {
  auto s = ref_->session;
  // The reason is copied into a string because the caller's view may be gone by the time the
  // handler runs.
  asio::post(s->strand(), [s, code, reason = std::string(reason)] { s->close(code, reason); });
}

std::optional<CloseReason> Connection::close_reason() const { return ref_->session->close_reason(); }

PathKind Connection::path_kind() const {
  // The close reason is asked first, so an ended connection reports None whatever path the session
  // still names.
  return close_reason() ? PathKind::None : ref_->session->path_kind();
}

std::optional<IpAddr> Connection::remote_address() const {
  if (close_reason()) return std::nullopt;
  return ref_->session->direct_address();
}

}  // namespace tavorin::net
