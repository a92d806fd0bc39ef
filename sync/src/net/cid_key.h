// CidKey: a QUIC connection ID as a map key, without allocating. Its hash is
// keyed (keyed_hash.h): a client chooses the first ID it sends to, so the
// bucket must not be its choice.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "net/keyed_hash.h"

namespace tavorin::net {

struct CidKey {
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> data{};
  uint8_t size = 0;

  static CidKey of(const uint8_t* p, size_t n) {
    CidKey key;
    key.size = static_cast<uint8_t>(std::min(n, key.data.size()));
    std::memcpy(key.data.data(), p, key.size);
    return key;
  }
  static CidKey of(const ngtcp2_cid& cid) { return of(cid.data, cid.datalen); }
  bool operator==(const CidKey&) const = default;
};

struct CidHash {
  size_t operator()(const CidKey& k) const noexcept { return keyed_hash({k.data.data(), k.size}); }
};

}  // namespace tavorin::net
