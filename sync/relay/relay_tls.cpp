/*
 * Neither function here does any TLS work: load and accept both return an error, and load's
 * message points to --plain on loopback.
 */
#include "relay_tls.h"

namespace tavorin::relay {

struct TlsServerContext::Credentials {};

net::Result<TlsServerContext> TlsServerContext::load(const std::string&, const std::string&) {
  return net::Error("TLS is not available in this build yet; use --plain on loopback");
}

asio::awaitable<net::Result<std::unique_ptr<net::relay::RelayChannel>>> TlsServerContext::accept(
    asio::ip::tcp::socket) const {
  co_return net::Error("TLS is not available in this build yet");
}

}  // namespace tavorin::relay
