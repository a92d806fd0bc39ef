// The relay's wire format, shared by tavorin-relay and the endpoint's relay
// client. Over one TCP (or TLS) connection both sides exchange frames:
//
//   offset 0  1 byte   frame type
//   offset 1  4 bytes  N, payload length, unsigned big-endian, at most kMaxPayload
//   offset 5  N bytes  payload
//
// The exchange: the relay sends Challenge (version byte + 32 random bytes); the
// client answers Auth (its 32-byte public key + the Ed25519 signature of
// auth_message(challenge, url), where url is the relay's URL as the client
// dialled it); the relay answers AuthOk or Refused (a reason text) and closes
// after Refused. Naming the relay in the proof is what keeps a relay from
// passing another relay's challenge on and logging in there as its client.
// An Auth may carry one more byte, 1, for a visit: a device whose home is
// another relay logs in only to reach a device at home here. A visitor
// takes over no one's presence and publishes nothing; its proof covers that
// byte, so nobody on the way can make a visit a home login. Afterwards the client sends Send (destination id +
// datagram) and Publish (its address record's text), the relay delivers
// Receive (source id + datagram), and either side may Ping (8 bytes) to be
// answered with Pong carrying the same bytes. Right after AuthOk the relay
// sends Observed: the address and port it sees the client's connection come
// from (family byte 4 or 6, the 4 or 16 address bytes, the port big-endian),
// the client's address as seen from outside its router. When the relay
// answers mapping probes (mapping_probe.h) it then sends ProbeAt: the UDP
// address to probe, in the same form.
//
// A client skips frames of types it does not know, so that a newer relay may
// add some; the relay drops a client that sends one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoint_id.h"
#include "net/error.h"
#include "net/keyed_hash.h"
#include "net/peer_address.h"

namespace tavorin::net::relay {

enum class FrameType : uint8_t {
  Challenge = 1,
  Auth = 2,
  AuthOk = 3,
  Refused = 4,
  Send = 5,
  Receive = 6,
  Publish = 7,
  Ping = 8,
  Pong = 9,
  Observed = 10,
  ProbeAt = 11,
};

// 2: the login proof names the relay.
constexpr uint8_t kVersion = 2;
constexpr size_t kHeaderSize = 5;
constexpr size_t kChallengeSize = 32;
constexpr size_t kSignatureSize = 64;
constexpr size_t kMaxDatagram = 65535;
// A datagram with its 32-byte id is the largest payload.
constexpr size_t kMaxPayload = 32 + kMaxDatagram;

// Pings carry 8 bytes; longer ones are not answered, so that nobody can make
// a peer queue large replies it never reads.
constexpr size_t kMaxPingPayload = 64;

using Challenge = std::array<uint8_t, kChallengeSize>;
// An endpoint id as it travels in datagram frames. Not checked to be a valid
// key: checking costs more than forwarding, and only ids that authenticated
// are ever matched against it.
using PeerKey = std::array<uint8_t, 32>;
// Keyed: a sender may pick its key (and grind it) to crowd one bucket.
struct PeerKeyHash {
  size_t operator()(const PeerKey& k) const noexcept { return keyed_hash(k); }
};
using Signature = std::array<uint8_t, kSignatureSize>;

struct FrameHeader {
  FrameType type;
  uint32_t length;
};

// Reads a 5-byte header. Fails on a payload above kMaxPayload, and on an
// unknown type unless `allow_unknown` (then `type` holds the unknown value),
// before anything of the payload is read.
Result<FrameHeader> parse_header(std::span<const uint8_t, kHeaderSize> bytes, bool allow_unknown = false);
bool known_frame_type(FrameType type);

// One whole frame: header then the payload parts, concatenated.
std::vector<uint8_t> encode_frame(FrameType type, std::span<const uint8_t> a = {}, std::span<const uint8_t> b = {});

// The bytes a client signs to prove it holds its key: a fixed context string,
// the relay's challenge and the relay's canonical URL (canonical_relay_url),
// and for a visit a marker after them.
std::vector<uint8_t> auth_message(const Challenge& challenge, std::string_view relay_url, bool visitor = false);

struct ChallengePayload {
  uint8_t version;
  Challenge challenge;
};
struct AuthPayload {
  EndpointId id;  // a valid Ed25519 public key
  Signature signature;
  bool visitor = false;
};
// Send's destination or Receive's source, and the datagram it carries.
struct DatagramPayload {
  PeerKey peer;
  std::span<const uint8_t> datagram;  // points into the payload given
};

Result<ChallengePayload> parse_challenge(std::span<const uint8_t> payload);
Result<AuthPayload> parse_auth(std::span<const uint8_t> payload);
Result<DatagramPayload> parse_datagram(std::span<const uint8_t> payload);
// The address of an Observed frame; anything but family 4 with 6 more bytes
// or family 6 with 18 more fails, saying what is wrong.
Result<IpAddr> parse_observed(std::span<const uint8_t> payload);
Result<IpAddr> parse_probe_at(std::span<const uint8_t> payload);

std::vector<uint8_t> challenge_frame(const Challenge& challenge);
// Signs the challenge for the relay at `relay_url` (canonical) with the
// secret key (an Ed25519 seed), as a home login or a visit.
std::vector<uint8_t> auth_frame(const SecretKey& secret, const Challenge& challenge, std::string_view relay_url,
                                bool visitor = false);
// True when `auth` is a signature of auth_message(challenge, relay_url,
// auth.visitor) by auth.id.
bool verify_auth(const AuthPayload& auth, const Challenge& challenge, std::string_view relay_url);
std::vector<uint8_t> datagram_frame(FrameType type, const PeerKey& peer, std::span<const uint8_t> datagram);
// Appends one `type` frame to `peer` per `segment` bytes of `data` (the last
// may be shorter): a run of datagrams that goes out in one write.
void append_datagram_frames(std::vector<uint8_t>& out, FrameType type, const PeerKey& peer,
                            std::span<const uint8_t> data, size_t segment);
// Readdresses a whole datagram frame (header included) in place: Send and
// Receive frames have the same size, so the relay turns one into the other by
// writing the new type and peer over the old ones. Returns the peer the frame
// named; fails, changing nothing, on a frame too short to name one or whose
// length field disagrees with its size.
Result<PeerKey> readdress_datagram(std::span<uint8_t> frame, FrameType type, const PeerKey& peer);
std::vector<uint8_t> text_frame(FrameType type, std::string_view text);
std::vector<uint8_t> observed_frame(const IpAddr& seen);
std::vector<uint8_t> probe_at_frame(const IpAddr& probe_here);

}  // namespace tavorin::net::relay
