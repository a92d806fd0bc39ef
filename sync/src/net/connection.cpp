#include "net/connection.h"

#include "net/endpoint_impl.h"
#include "net/on_strand.h"
#include "net/session.h"

namespace tavorin::net {

Connection::Connection(std::shared_ptr<ConnectionRef> ref) : ref_(std::move(ref)) {}

const EndpointId& Connection::remote_id() const { return ref_->session->remote_id(); }
const std::string& Connection::alpn() const { return ref_->session->alpn(); }

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  auto s = ref_->session;
  return on_strand<Result<BiStream>>(s->strand(), [s](auto done) { s->open_bi(std::move(done)); });
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto s = ref_->session;
  return on_strand<Result<BiStream>>(s->strand(), [s](auto done) { s->accept_bi(std::move(done)); });
}

void Connection::close(uint64_t code, std::string_view reason) {
  auto s = ref_->session;
  asio::post(s->strand(), [s, code, reason = std::string(reason)] { s->close(code, reason); });
}

std::optional<CloseReason> Connection::close_reason() const { return ref_->session->close_reason(); }

PathKind Connection::path_kind() const {
  return close_reason() ? PathKind::None : ref_->session->path_kind();
}

std::optional<IpAddr> Connection::remote_address() const {
  if (close_reason()) return std::nullopt;
  return ref_->session->direct_address();
}

}  // namespace tavorin::net
