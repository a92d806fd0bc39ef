// TLS 1.3 for QUIC with raw Ed25519 public keys (no certificates, no
// authority): each side shows its key and proves it holds the private half;
// the key it proved is its EndpointId.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/endpoint_id.h"
#include "net/error.h"

namespace tavorin::net {

// The credentials of one endpoint, shared by all its connections.
class TlsIdentity {
 public:
  static Result<std::shared_ptr<TlsIdentity>> create(const SecretKey& secret);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const { return cred_; }
  // The parsed priorities every session uses (parsed once: a session of a
  // flood of handshakes should cost as little as it can).
  gnutls_priority_t priorities() const { return priorities_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priorities_ = nullptr;
};

// What a connection's TLS session knows about the peer. The session's user
// pointer points here (ngtcp2's helper needs the conn_ref as first member).
struct TlsPeer {
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_conn* conn = nullptr;
  std::optional<EndpointId> expected;  // a client's dialled id
  std::optional<EndpointId> proven;    // the key the peer proved it holds
};

// A TLS session set up for one QUIC connection. The client offers exactly
// `alpns`; the server chooses from its own list and refuses a ClientHello
// with no common protocol, or with none at all, with no_application_protocol.
class TlsSession {
 public:
  static Result<std::unique_ptr<TlsSession>> client(const TlsIdentity& identity,
                                                    const std::vector<std::string>& alpns,
                                                    TlsPeer* peer);
  static Result<std::unique_ptr<TlsSession>> server(const TlsIdentity& identity,
                                                    const std::vector<std::string>& alpns,
                                                    TlsPeer* peer);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  gnutls_session_t native() const { return session_; }
  std::string selected_alpn() const;

 private:
  TlsSession() = default;
  gnutls_session_t session_ = nullptr;
};

}  // namespace tavorin::net
