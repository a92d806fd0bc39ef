/*
 * Proves that a client can receive at its address without remembering the client. write_retry
 * seals the address, the client's first destination ID and the time into a token under secret_,
 * and verify opens a returned token with the same secret and hands that ID back. Both calls
 * therefore need the same object and timestamps from the same clock.
 */
#include "net/quic/retry.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include "port/random_bytes.h"

namespace tavorin::net {
namespace {

constexpr size_t kRetryCidLength = 16;

const ngtcp2_sockaddr* sockaddr_of(const port::SockAddr& a) { return static_cast<const ngtcp2_sockaddr*>(a.data()); }

}  // namespace

RetryTokens::RetryTokens() { port::fill_random(secret_); }

size_t RetryTokens::write_retry(const ngtcp2_pkt_hd& initial, const port::SockAddr& client, Timestamp now,
                                std::span<uint8_t> out) const {
  // The client must address its next Initial to this fresh ID. The token is bound to it, which is
  // why verify passes that Initial's dcid.
  ngtcp2_cid retry_scid;
  retry_scid.datalen = kRetryCidLength;
  port::fill_random({retry_scid.data, kRetryCidLength});
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto token_size = ngtcp2_crypto_generate_retry_token(token, secret_.data(), secret_.size(), initial.version,
                                                       sockaddr_of(client), client.len, &retry_scid, &initial.dcid,
                                                       now);
  if (token_size < 0) return 0;
  // The client's own source ID becomes the destination here. initial.dcid is not sent; it only
  // enters the integrity tag.
  auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), initial.version, &initial.scid, &retry_scid,
                                     &initial.dcid, token, static_cast<size_t>(token_size));
  return n < 0 ? 0 : static_cast<size_t>(n);
}

std::optional<ngtcp2_cid> RetryTokens::verify(const ngtcp2_pkt_hd& initial, const port::SockAddr& client,
                                              Timestamp now) const {
  // The length test comes first because base[0] exists only in a non-empty token.
  if (initial.token.len == 0 || initial.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return std::nullopt;
  ngtcp2_cid original;
  // ngtcp2 counts in nanoseconds, so 10 s becomes 10,000,000,000.
  const auto validity = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kValidity).count());
  if (ngtcp2_crypto_verify_retry_token(&original, initial.token.base, initial.token.len, secret_.data(),
                                       secret_.size(), initial.version, sockaddr_of(client), client.len,
                                       &initial.dcid, validity, now) != 0)
    return std::nullopt;
  return original;
}

}  // namespace tavorin::net
