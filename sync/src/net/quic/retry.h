// Address validation with Retry packets. While an endpoint is busy, a new
// client's first Initial is answered with a Retry carrying a token that only
// this endpoint can make and that is bound to the client's address; only an
// Initial that brings the token back creates any state. A flood from forged
// source addresses then costs one small packet each and no memory.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "net/quic/timestamp.h"
#include "port/sock_addr.h"

namespace tavorin::net {

class RetryTokens {
 public:
  // How long a client has to come back with its token.
  static constexpr std::chrono::seconds kValidity{10};

  RetryTokens();  // a fresh random secret

  // Writes the Retry answering the Initial `initial` from `client` into
  // `out`; returns its size, 0 if it could not be made.
  size_t write_retry(const ngtcp2_pkt_hd& initial, const port::SockAddr& client, Timestamp now,
                     std::span<uint8_t> out) const;
  // True when the Initial carries a token (of any kind).
  static bool has_token(const ngtcp2_pkt_hd& initial) { return initial.token.len > 0; }
  // The client's first destination ID, when `initial` carries a valid,
  // unexpired token made for `client`.
  std::optional<ngtcp2_cid> verify(const ngtcp2_pkt_hd& initial, const port::SockAddr& client, Timestamp now) const;

 private:
  std::array<uint8_t, 32> secret_{};
};

}  // namespace tavorin::net
