/*
 * Reads a DER public key with GnuTLS and yields an EndpointId only if the import, the algorithm,
 * the curve and the point all pass.
 */
#include "net/quic/peer_key.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

namespace tavorin::net {

std::optional<EndpointId> endpoint_id_of_peer_key(std::span<const uint8_t> der) {
  gnutls_pubkey_t key;
  if (gnutls_pubkey_init(&key) < 0) return std::nullopt;
  const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  std::optional<EndpointId> id;
  gnutls_ecc_curve_t curve;
  // Null until the export fills it, so the single gnutls_free below is valid whichever check fails
  // first.
  gnutls_datum_t x{nullptr, 0};
  if (gnutls_pubkey_import(key, &datum, GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_pubkey_get_pk_algorithm(key, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_pubkey_export_ecc_raw2(key, &curve, &x, nullptr, 0) >= 0 && curve == GNUTLS_ECC_CURVE_ED25519) {
    if (auto parsed = EndpointId::from_bytes({x.data, x.size})) id = *parsed;
  }
  gnutls_free(x.data);
  gnutls_pubkey_deinit(key);
  return id;
}

}  // namespace tavorin::net
