/*
 * Builds and checks two fixed-size messages: the probe sent to an address under test, and the echo
 * that carries its nonce back. Each parser demands the exact size before it reads at fixed
 * offsets, so no later bounds check is needed.
 */
#include "net/path_probe.h"

#include <cstring>
#include <string_view>

namespace tavorin::net {
namespace {

// Its 8 characters are counted as a bare 8 in kPathProbeSize, so the two must change together.
constexpr std::string_view kMagic = "tavpath1";

}  // namespace

std::array<uint8_t, kPathProbeSize> path_probe(const ngtcp2_cid& receiver, const ProbeNonce& nonce) {
  std::array<uint8_t, kPathProbeSize> out{};
  out[0] = 0;
  // A shorter ID keeps the zeros of out{} behind it, and parse_path_probe returns all 16 bytes as
  // the key.
  std::memcpy(out.data() + 1, receiver.data, std::min<size_t>(receiver.datalen, kProbeCidLength));
  std::memcpy(out.data() + 1 + kProbeCidLength, kMagic.data(), kMagic.size());
  std::memcpy(out.data() + 1 + kProbeCidLength + kMagic.size(), nonce.data(), nonce.size());
  return out;
}

std::optional<ParsedProbe> parse_path_probe(std::span<const uint8_t> d) {
  if (d.size() != kPathProbeSize || d[0] != 0) return std::nullopt;
  if (std::memcmp(d.data() + 1 + kProbeCidLength, kMagic.data(), kMagic.size()) != 0) return std::nullopt;
  ParsedProbe out{CidKey::of(d.data() + 1, kProbeCidLength), {}};
  std::memcpy(out.nonce.data(), d.data() + 1 + kProbeCidLength + kMagic.size(), out.nonce.size());
  return out;
}

std::array<uint8_t, kProbeEchoSize> probe_echo(const ProbeNonce& nonce) {
  std::array<uint8_t, kProbeEchoSize> out{};
  out[0] = kEchoType;
  std::memcpy(out.data() + 1, nonce.data(), nonce.size());
  return out;
}

std::optional<ProbeNonce> parse_probe_echo(std::span<const uint8_t> d) {
  if (d.size() != kProbeEchoSize || d[0] != kEchoType) return std::nullopt;
  ProbeNonce nonce;
  std::memcpy(nonce.data(), d.data() + 1, nonce.size());
  return nonce;
}

}  // namespace tavorin::net
