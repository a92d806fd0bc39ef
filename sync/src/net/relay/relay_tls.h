// TLS for relay connections, with GnuTLS over an Asio TCP socket: the relay's
// side (its certificate and key) and the client's (the relay's certificate
// checked against trusted authorities and the host name it was dialled by).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "net/error.h"
#include "net/relay/relay_channel.h"

namespace tavorin::net::relay {

struct TlsCredentials;

class TlsServerContext {
 public:
  // Loads a PEM certificate chain and its private key; fails with GnuTLS's text.
  static Result<TlsServerContext> load(const std::string& cert_file, const std::string& key_file);

  // Runs the server handshake; fails with GnuTLS's text.
  asio::awaitable<Result<std::unique_ptr<RelayChannel>>> accept(asio::ip::tcp::socket socket) const;

 private:
  std::shared_ptr<TlsCredentials> credentials_;
};

// Runs the client handshake on a connected socket. The relay's certificate
// must chain to the authorities in `ca_file` (PEM), or to the system's trust
// store when it is empty, and must name `host`.
asio::awaitable<Result<std::unique_ptr<RelayChannel>>> tls_connect(asio::ip::tcp::socket socket, std::string host,
                                                                   std::string ca_file);

}  // namespace tavorin::net::relay
