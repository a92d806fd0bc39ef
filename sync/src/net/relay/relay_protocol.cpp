/*
 * Turns relay messages into byte vectors and received bytes back into checked structs, with no
 * socket and no state kept between calls. Incoming bytes meet parse_header first, then the parser
 * for their type, which settles the payload's size before it copies a field. Outgoing frames get
 * their header from encode_frame, except runs of datagrams, which append_datagram_frames writes
 * into the caller's buffer, and readdressed ones, which keep their length and change in place.
 * Signing and verifying a login both build their message with auth_message, so they agree only
 * when challenge, URL and visit flag match byte for byte.
 */
#include "net/relay/relay_protocol.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

namespace tavorin::net::relay {
namespace {

// Both strings are part of the signed bytes: a client and a relay that differ in either cannot
// agree on a login.
constexpr std::string_view kAuthContext = "tavorin relay client auth v2";
constexpr std::string_view kVisitMarker = "visit";
constexpr uint8_t kVisitFlag = 1;

}  // namespace

// The range test relies on the types being numbered from 1 without gaps and on ProbeAt being the
// last, so a type added after it must move this bound.
bool known_frame_type(FrameType type) {
  const auto t = static_cast<uint8_t>(type);
  return t >= 1 && t <= static_cast<uint8_t>(FrameType::ProbeAt);
}

Result<FrameHeader> parse_header(std::span<const uint8_t, kHeaderSize> bytes, bool allow_unknown) {
  if (!allow_unknown && !known_frame_type(static_cast<FrameType>(bytes[0])))
    return Error("a relay frame of unknown type " + std::to_string(bytes[0]));
  // The top byte is widened before the shift, since a promoted int would overflow for values from
  // 128 up. Bytes 0, 1, 0, 31 give 65536 + 31 = 65567, which is exactly kMaxPayload and still
  // accepted.
  uint32_t length = uint32_t{bytes[1]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 8 | bytes[4];
  if (length > kMaxPayload) return Error("a relay frame too long to be ours");
  return FrameHeader{static_cast<FrameType>(bytes[0]), length};
}

std::vector<uint8_t> encode_frame(FrameType type, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Callers keep both parts together within kMaxPayload, as parse_header on the other side refuses
  // more.
  const size_t n = a.size() + b.size();
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + n);
  out.push_back(static_cast<uint8_t>(type));
  // Most significant byte first; the cast keeps the low eight bits of each shift. A payload of 300
  // bytes is written as 0, 0, 1, 44.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The context and the challenge have fixed sizes, so the URL starts at offset 28 + 1 + 32 = 61. It
// has no length of its own, and the zero before the marker separates the two, so a visit and a
// home login to one URL sign different bytes.
std::vector<uint8_t> auth_message(const Challenge& challenge, std::string_view relay_url, bool visitor) {
  std::vector<uint8_t> out(kAuthContext.begin(), kAuthContext.end());
  out.push_back(0);
  out.insert(out.end(), challenge.begin(), challenge.end());
  out.insert(out.end(), relay_url.begin(), relay_url.end());
  if (visitor) {
    out.push_back(0);
    out.insert(out.end(), kVisitMarker.begin(), kVisitMarker.end());
  }
  return out;
}

Result<ChallengePayload> parse_challenge(std::span<const uint8_t> payload) {
  if (payload.size() != 1 + kChallengeSize) return Error("a relay challenge of the wrong size");
  if (payload[0] != kVersion) return Error("a relay speaking another version (" + std::to_string(payload[0]) + ")");
  ChallengePayload out{payload[0], {}};
  std::memcpy(out.challenge.data(), payload.data() + 1, kChallengeSize);
  return out;
}

Result<AuthPayload> parse_auth(std::span<const uint8_t> payload) {
  // A home login is 32 + 64 = 96 bytes and a visit 97.
  constexpr size_t kHomeLogin = 32 + kSignatureSize;
  if (payload.size() != kHomeLogin && payload.size() != kHomeLogin + 1)
    return Error("a relay client answer of the wrong size");
  // A flag byte of 0 is refused too, not read as a home login, so each kind of login has one
  // encoding. After this check the length alone tells a visit below.
  if (payload.size() > kHomeLogin && payload[kHomeLogin] != kVisitFlag)
    return Error("a relay client answer with unknown flags");
  auto id = EndpointId::from_bytes(payload.first(32));
  if (!id) return Error("a relay client answer whose key is not a device id");
  AuthPayload out{*id, {}, payload.size() > kHomeLogin};
  std::memcpy(out.signature.data(), payload.data() + 32, kSignatureSize);
  return out;
}

Result<DatagramPayload> parse_datagram(std::span<const uint8_t> payload) {
  // Exactly 32 bytes pass and give an empty datagram.
  if (payload.size() < 32) return Error("a relayed datagram without its peer");
  DatagramPayload out{{}, payload.subspan(32)};
  std::memcpy(out.peer.data(), payload.data(), 32);
  return out;
}

namespace {

// Family byte, address bytes, port; `what` names it in errors.
Result<IpAddr> parse_address_payload(std::span<const uint8_t> payload, const std::string& what) {
  if (payload.empty()) return Error("an " + what + " address without its family");
  const uint8_t family = payload[0];
  if (family != 4 && family != 6) return Error("an " + what + " address of unknown family " + std::to_string(family));
  const size_t address_size = family == 4 ? 4 : 16;
  // The family fixes the whole size, 7 bytes for IPv4 and 19 for IPv6, which keeps the port's
  // offsets and the copies below inside the payload.
  if (payload.size() != 1 + address_size + 2)
    return Error("an " + what + " IPv" + std::to_string(family) + " address of " + std::to_string(payload.size()) +
                 " bytes, not " + std::to_string(1 + address_size + 2));
  const auto bytes = payload.subspan(1, address_size);
  // Big-endian: bytes 31 and 144 give 31 * 256 + 144 = 8080.
  const uint16_t port = static_cast<uint16_t>(payload[1 + address_size] << 8 | payload[2 + address_size]);
  if (family == 4) {
    asio::ip::address_v4::bytes_type v4;
    std::memcpy(v4.data(), bytes.data(), 4);
    return IpAddr(asio::ip::address_v4(v4), port);
  }
  asio::ip::address_v6::bytes_type v6;
  std::memcpy(v6.data(), bytes.data(), 16);
  return IpAddr(asio::ip::address_v6(v6), port);
}

// The inverse of parse_address_payload; a mapped address comes back as family 4, not as the IPv6
// form the socket reported.
std::vector<uint8_t> address_frame(FrameType type, const IpAddr& seen) {
  std::vector<uint8_t> payload;
  auto address = seen.address();
  // A v4-mapped address is the IPv4 address it maps (a dual-stack socket's view).
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) {
    payload.push_back(4);
    const auto b = address.to_v4().to_bytes();
    payload.insert(payload.end(), b.begin(), b.end());
  } else {
    payload.push_back(6);
    const auto b = address.to_v6().to_bytes();
    payload.insert(payload.end(), b.begin(), b.end());
  }
  payload.push_back(static_cast<uint8_t>(seen.port() >> 8));
  payload.push_back(static_cast<uint8_t>(seen.port()));
  return encode_frame(type, payload);
}

}  // namespace

Result<IpAddr> parse_observed(std::span<const uint8_t> payload) { return parse_address_payload(payload, "observed"); }
Result<IpAddr> parse_probe_at(std::span<const uint8_t> payload) { return parse_address_payload(payload, "probe"); }
std::vector<uint8_t> observed_frame(const IpAddr& seen) { return address_frame(FrameType::Observed, seen); }
std::vector<uint8_t> probe_at_frame(const IpAddr& probe_here) { return address_frame(FrameType::ProbeAt, probe_here); }

std::vector<uint8_t> challenge_frame(const Challenge& challenge) {
  const uint8_t version = kVersion;
  return encode_frame(FrameType::Challenge, std::span(&version, 1), challenge);
}

std::vector<uint8_t> auth_frame(const SecretKey& secret, const Challenge& challenge, std::string_view relay_url,
                                bool visitor) {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure. The caller then gets an empty vector, which is no frame: the shortest has five bytes.
  if (sodium_init() < 0) return {};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, secret.data());
  Signature signature;
  const auto message = auth_message(challenge, relay_url, visitor);
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), sk);
  // A plain memset of a local that is not read again may be optimised away; sodium_memzero is not.
  sodium_memzero(sk, sizeof sk);
  std::vector<uint8_t> tail(signature.begin(), signature.end());
  // Must follow the same `visitor` that auth_message was given, because verify_auth rebuilds the
  // message from this byte.
  if (visitor) tail.push_back(kVisitFlag);
  return encode_frame(FrameType::Auth, std::span<const uint8_t>(pk, sizeof pk), tail);
}

bool verify_auth(const AuthPayload& auth, const Challenge& challenge, std::string_view relay_url) {
  const auto message = auth_message(challenge, relay_url, auth.visitor);
  return crypto_sign_verify_detached(auth.signature.data(), message.data(), message.size(), auth.id.bytes().data()) ==
         0;
}

std::vector<uint8_t> datagram_frame(FrameType type, const PeerKey& peer, std::span<const uint8_t> datagram) {
  return encode_frame(type, peer, datagram);
}

void append_datagram_frames(std::vector<uint8_t>& out, FrameType type, const PeerKey& peer,
                            std::span<const uint8_t> data, size_t segment) {
  // A zero segment would divide by zero below and keep the loop from advancing.
  if (segment == 0) return;
  // Rounded up: 2500 bytes in segments of 1200 make (2500 + 1199) / 1200 = 3 frames, of 1200, 1200
  // and 100 bytes, and add 2500 + 3 * 37 = 2611 bytes to `out`.
  const size_t count = (data.size() + segment - 1) / segment;
  const size_t size = out.size() + data.size() + count * (kHeaderSize + peer.size());
  // Grown geometrically: a queue appends run after run to one buffer.
  if (size > out.capacity()) out.reserve(std::max(size, 2 * out.capacity()));
  // Appended piece by piece rather than resized and then filled: resizing
  // would first clear every byte the copies then overwrite.
  std::array<uint8_t, kHeaderSize + std::tuple_size_v<PeerKey>> head;
  // Type and peer are the same in the whole run, so they are set once and the loop rewrites only
  // the four length bytes.
  head[0] = static_cast<uint8_t>(type);
  std::memcpy(head.data() + kHeaderSize, peer.data(), peer.size());
  for (size_t from = 0; from < data.size(); from += segment) {
    const size_t n = std::min(segment, data.size() - from);
    // The length counts the peer id but not the header: a 1200-byte piece gives 1232, written as
    // 0, 0, 4, 208.
    const size_t length = peer.size() + n;
    for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), data.begin() + from, data.begin() + from + n);
  }
}

Result<PeerKey> readdress_datagram(std::span<uint8_t> frame, FrameType type, const PeerKey& peer) {
  if (frame.size() < kHeaderSize + peer.size()) return Error("a relayed datagram without its peer");
  const uint32_t length = uint32_t{frame[1]} << 24 | uint32_t{frame[2]} << 16 | uint32_t{frame[3]} << 8 | frame[4];
  if (length != frame.size() - kHeaderSize) return Error("a relay frame whose length is not its size");
  // Copied out first, since the new peer is written over the same 32 bytes.
  PeerKey named;
  std::memcpy(named.data(), frame.data() + kHeaderSize, named.size());
  frame[0] = static_cast<uint8_t>(type);
  std::memcpy(frame.data() + kHeaderSize, peer.data(), peer.size());
  return named;
}

std::vector<uint8_t> text_frame(FrameType type, std::string_view text) {
  return encode_frame(type, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace tavorin::net::relay
