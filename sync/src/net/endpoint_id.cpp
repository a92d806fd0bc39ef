/*
 * Converts device ids between 32 key bytes and text, and derives an id from a secret key. parse
 * picks a decoder by length and hands the bytes to from_bytes, which checks their size and that
 * they are a usable curve point. to_string writes 64 lowercase hex digits, a form parse reads
 * back. Text and bytes that are refused all get the same message.
 */
#include "net/endpoint_id.h"

#include <sodium.h>

#include <optional>
#include <vector>

namespace tavorin::net {
namespace {

constexpr const char* kNotADeviceId = "not a device id";

bool sodium_ready() {
  // The static makes sodium_init run once, even with several threads arriving together. It returns
  // 1 when the library was already set up, so anything from 0 up is ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<uint8_t>> decode_lower_hex(std::string_view text) {
  // An even length keeps text[i + 1] in range in the loop below.
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// RFC 4648 base-32 without padding, letters in either case. Leftover bits
// must be zero, so every byte string has exactly one spelling (per case).
std::optional<std::vector<uint8_t>> decode_base32(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    // Each character adds five bits, and a byte leaves as soon as eight are there. Two characters
    // make 10 bits: one byte goes out and the mask keeps the 2 left over.
    buffer = buffer << 5 | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  // A 32-byte key takes 52 characters, 260 bits, which leaves 4 that must be zero. Five or more
  // left over would mean a last character that added nothing to the bytes.
  if (bits >= 5 || buffer != 0) return std::nullopt;
  return out;
}

}  // namespace

Result<EndpointId> EndpointId::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 32 || !sodium_ready()) return Error(kNotADeviceId);
  // Rejects encodings that are not on the curve and keys of small order.
  if (!crypto_core_ed25519_is_valid_point(bytes.data())) return Error(kNotADeviceId);
  EndpointId id;
  std::copy(bytes.begin(), bytes.end(), id.bytes_.begin());
  return id;
}

Result<EndpointId> EndpointId::parse(std::string_view text) {
  // The length settles the form without doubt: 64 base-32 characters would make 40 bytes, which is
  // never an id.
  auto bytes = text.size() == 64 ? decode_lower_hex(text) : decode_base32(text);
  if (!bytes) return Error(kNotADeviceId);
  return from_bytes(*bytes);
}

EndpointId EndpointId::of_secret(const SecretKey& secret) {
  sodium_ready();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, secret.data());
  // The expanded secret key is wiped before the stack is given up; sodium_memzero is not optimised
  // away as a plain memset could be.
  sodium_memzero(sk, sizeof sk);
  EndpointId id;
  std::copy(std::begin(pk), std::end(pk), id.bytes_.begin());
  return id;
}

std::string EndpointId::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : bytes_) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace tavorin::net
