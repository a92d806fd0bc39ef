/*
 * Turns an endpoint's secret into GnuTLS credentials and sets up the QUIC handshakes that use
 * them. TlsIdentity::create makes the shared part once; both TlsSession factories go through
 * make_session, which ties the new session to the caller's TlsPeer. During the handshake
 * verify_peer compares the peer's key with `expected` and stores it in `proven`. The session keeps
 * pointers to the credentials and the TlsPeer, so both must outlive it.
 */
#include "net/quic/tls_identity.h"

#include "net/quic/peer_key.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstring>

namespace tavorin::net {
namespace {

// TLS 1.3 only, Ed25519 signatures only, raw public keys on both sides. QUIC
// forbids the middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

Error tls_error(const char* what, int rv) {
  return Error(std::string(what) + ": " + gnutls_strerror(rv));
}

// Owns memory that GnuTLS allocated for an export, so that every return path frees it. A datum
// that was never filled holds null, which gnutls_free accepts.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
};

// The session pointer is the conn_ref that ngtcp2 expects, so the TlsPeer is reached through
// user_data, as make_session set it.
TlsPeer* peer_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<TlsPeer*>(ref->user_data);
}

// Reads the Ed25519 key the peer showed. GnuTLS has already checked its
// CertificateVerify, so the peer holds the private key of what we read here.
int verify_peer(gnutls_session_t session) {
  // The type is checked first because the bytes below are read as a bare public key, not as an
  // X.509 certificate.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
    return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count != 1) return GNUTLS_E_CERTIFICATE_ERROR;
  auto id = endpoint_id_of_peer_key({certs->data, certs->size});
  if (!id) return GNUTLS_E_CERTIFICATE_ERROR;
  TlsPeer* peer = peer_of(session);
  // With `expected` empty, any well-formed Ed25519 key is accepted and the caller learns from
  // `proven` who it is. A mismatch returns before `proven` is written, and the non-zero result
  // ends the handshake.
  if (peer->expected && *peer->expected != *id) return GNUTLS_E_CERTIFICATE_ERROR;
  peer->proven = *id;
  return 0;
}

// GnuTLS lets a ClientHello without any ALPN through even when ALPN is
// mandatory; such a client speaks none of our protocols.
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  // Runs as a post hook, once the ClientHello has been processed, so the choice of protocol has
  // already been made if there was one.
  gnutls_datum_t selected;
  if (gnutls_alpn_get_selected_protocol(session, &selected) < 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

// Reads `conn` at each call, so the connection may be assigned after the session is made, but
// before ngtcp2's helper first asks for it.
ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return static_cast<TlsPeer*>(ref->user_data)->conn; }

// The session comes out through `out`; the returned pointer is empty even on success and only the
// error matters. `out` is the caller's session_ member, so after a later failure the TlsSession
// destructor frees what gnutls_init made.
Result<std::unique_ptr<TlsSession>> make_session(const TlsIdentity& identity,
                                                 const std::vector<std::string>& alpns,
                                                 TlsPeer* peer, bool server,
                                                 gnutls_session_t* out) {
  // Raw public keys have to be enabled here before the priorities can select them. Without tickets
  // no session is resumed, so each connection proves its keys afresh. QUIC does not use TLS's
  // EndOfEarlyData message.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(out, flags); rv < 0) return tls_error("TLS session", rv);
  gnutls_session_t s = *out;
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                  : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) return Error("TLS session: QUIC setup failed");
  if ((rv = gnutls_priority_set(s, identity.priorities())) < 0) return tls_error("TLS priorities", rv);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, identity.credentials())) < 0)
    return tls_error("TLS credentials", rv);
  // The entries point into the strings of `alpns`. Empty names are left out, as an ALPN name has
  // at least one byte.
  std::vector<gnutls_datum_t> protocols;
  for (const auto& alpn : alpns)
    if (!alpn.empty())
      protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                         static_cast<unsigned>(alpn.size())});
  // With server precedence the server's order decides: a client offering a, b to a server listing
  // b, a gets b.
  unsigned alpn_flags = GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  if (!protocols.empty() &&
      (rv = gnutls_alpn_set_protocols(s, protocols.data(), static_cast<unsigned>(protocols.size()), alpn_flags)) < 0)
    return tls_error("TLS protocols", rv);
  // These links must be in place before the handshake starts, since conn_of and verify_peer both
  // find their TlsPeer through them.
  peer->conn_ref.get_conn = conn_of;
  peer->conn_ref.user_data = peer;
  gnutls_session_set_ptr(s, &peer->conn_ref);
  gnutls_session_set_verify_function(s, verify_peer);
  if (server) {
    // A TLS server has to ask for the client's key; unasked, the client would show none and
    // `proven` would stay empty.
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
  }
  return std::unique_ptr<TlsSession>();
}

}  // namespace

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::create(const SecretKey& secret) {
  auto id = EndpointId::of_secret(secret);
  // The object is owned from the start, so any early return below runs the destructor on whatever
  // was made so far.
  std::shared_ptr<TlsIdentity> identity(new TlsIdentity());
  int rv = gnutls_certificate_allocate_credentials(&identity->cred_);
  if (rv < 0) return tls_error("TLS credentials", rv);
  const char* err_pos = nullptr;
  if ((rv = gnutls_priority_init(&identity->priorities_, kPriority, &err_pos)) < 0)
    return tls_error("TLS priorities", rv);

  // Both datums only borrow the 32 bytes; the casts are there because gnutls_datum_t has no const
  // form.
  gnutls_datum_t pk{const_cast<unsigned char*>(id.bytes().data()), 32};
  gnutls_datum_t seed{const_cast<unsigned char*>(secret.data()), 32};
  gnutls_pubkey_t pub;
  gnutls_x509_privkey_t priv;
  Datum spki, pkcs8;
  if ((rv = gnutls_pubkey_init(&pub)) < 0) return tls_error("public key", rv);
  // An Ed25519 public key is a single value, so the second coordinate is null. rv keeps the first
  // failure and is tested only after the deinit, so that a failed step does not leak the key
  // object.
  rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &pk, nullptr);
  if (rv >= 0) rv = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki.d);
  gnutls_pubkey_deinit(pub);
  if (rv < 0) return tls_error("public key", rv);
  if ((rv = gnutls_x509_privkey_init(&priv)) < 0) return tls_error("private key", rv);
  rv = gnutls_x509_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &pk, nullptr, &seed);
  if (rv >= 0) rv = gnutls_x509_privkey_export2_pkcs8(priv, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pkcs8.d);
  gnutls_x509_privkey_deinit(priv);
  if (rv < 0) return tls_error("private key", rv);
  rv = gnutls_certificate_set_rawpk_key_mem(identity->cred_, &spki.d, &pkcs8.d, GNUTLS_X509_FMT_DER, nullptr, 0,
                                            nullptr, 0, 0);
  // Wiped before rv is tested, so the plain private key is also cleared when GnuTLS refuses it.
  // sodium_memzero is used because a compiler may drop a plain memset ahead of a free.
  sodium_memzero(pkcs8.d.data, pkcs8.d.size);
  if (rv < 0) return tls_error("TLS key", rv);
  return identity;
}

TlsIdentity::~TlsIdentity() {
  if (priorities_) gnutls_priority_deinit(priorities_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<std::unique_ptr<TlsSession>> TlsSession::client(const TlsIdentity& identity,
                                                       const std::vector<std::string>& alpns, TlsPeer* peer) {
  std::unique_ptr<TlsSession> session(new TlsSession());
  auto made = make_session(identity, alpns, peer, false, &session->session_);
  if (!made) return std::move(made).error();
  return session;
}

Result<std::unique_ptr<TlsSession>> TlsSession::server(const TlsIdentity& identity,
                                                       const std::vector<std::string>& alpns, TlsPeer* peer) {
  std::unique_ptr<TlsSession> session(new TlsSession());
  auto made = make_session(identity, alpns, peer, true, &session->session_);
  if (!made) return std::move(made).error();
  return session;
}

TlsSession::~TlsSession() {
  if (session_) gnutls_deinit(session_);
}

std::string TlsSession::selected_alpn() const {
  // The name belongs to the session, so it is copied out. The result is empty until a protocol has
  // been agreed.
  gnutls_datum_t selected;
  if (gnutls_alpn_get_selected_protocol(session_, &selected) < 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

}  // namespace tavorin::net
