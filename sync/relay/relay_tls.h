// TlsServerContext: the relay's certificate and key, and TLS accept on top of
// an accepted TCP socket, giving a RelayChannel.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "net/net_result.h"
#include "net/relay_channel.h"

namespace tavorin::relay {

class TlsServerContext {
 public:
  // Loads a PEM certificate chain and its private key; fails with GnuTLS's text.
  static net::Result<TlsServerContext> load(const std::string& cert_file, const std::string& key_file);

  // Runs the server handshake; fails with GnuTLS's text.
  asio::awaitable<net::Result<std::unique_ptr<net::relay::RelayChannel>>> accept(asio::ip::tcp::socket socket) const;

 private:
  struct Credentials;
  std::shared_ptr<Credentials> credentials_;
};

}  // namespace tavorin::relay
