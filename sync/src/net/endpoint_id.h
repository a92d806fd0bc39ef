// EndpointId: a device's identity on the peer network, its 32-byte Ed25519
// public key. Written as 64 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "net/error.h"

namespace tavorin::net {

using SecretKey = std::array<uint8_t, 32>;

class EndpointId {
 public:
  EndpointId() = default;

  // Reads a peer's id: exactly 64 characters are lower-case hexadecimal; any
  // other length is unpadded base-32 (either case) that must give 32 bytes.
  // The bytes must be a valid Ed25519 public key. Fails with "not a device id".
  static Result<EndpointId> parse(std::string_view text);
  // The same check on raw bytes (a key taken from a handshake, a record).
  static Result<EndpointId> from_bytes(std::span<const uint8_t> bytes);
  // The public key of a 32-byte secret key (an Ed25519 seed).
  static EndpointId of_secret(const SecretKey& secret);

  const std::array<uint8_t, 32>& bytes() const { return bytes_; }
  std::string to_string() const;

  auto operator<=>(const EndpointId&) const = default;

 private:
  std::array<uint8_t, 32> bytes_{};
};

}  // namespace tavorin::net

template <>
struct std::hash<tavorin::net::EndpointId> {
  size_t operator()(const tavorin::net::EndpointId& id) const noexcept {
    size_t h;
    static_assert(sizeof h <= 32);
    __builtin_memcpy(&h, id.bytes().data(), sizeof h);  // keys are uniformly random
    return h;
  }
};
