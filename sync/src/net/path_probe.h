// Path probes: how a connection on the relay learns that a direct address
// reaches its remote before moving there.
//
// The probe goes outside QUIC, to the address under test alone, so that a
// probe lost on a path that does not work costs the connection nothing (no
// packet of QUIC's is lost, its congestion control never sees it):
//
//   offset 0   1 byte    0x00 (a QUIC packet always has bit 0x40 set)
//   offset 1   16 bytes  the receiver's connection ID, to route the probe
//   offset 17  8 bytes   "tavpath1"
//   offset 25  16 bytes  a fresh random nonce
//
// The remote answers inside the connection, with a DATAGRAM frame of
// kEchoType followed by the nonce, over whatever path it uses. Only a holder
// of the connection's keys can write that frame, so an echo proves the
// remote received what was sent to the address, whoever sent packets from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "net/cid_key.h"
#include "net/path.h"

namespace tavorin::net {

constexpr size_t kProbeCidLength = 16;
constexpr size_t kPathProbeSize = 1 + kProbeCidLength + 8 + 16;
constexpr uint8_t kEchoType = 1;
constexpr size_t kProbeEchoSize = 1 + 16;

std::array<uint8_t, kPathProbeSize> path_probe(const ngtcp2_cid& receiver, const ProbeNonce& nonce);

struct ParsedProbe {
  CidKey receiver;
  ProbeNonce nonce;
};
// Nothing for anything that is not a probe.
std::optional<ParsedProbe> parse_path_probe(std::span<const uint8_t> datagram);

std::array<uint8_t, kProbeEchoSize> probe_echo(const ProbeNonce& nonce);
std::optional<ProbeNonce> parse_probe_echo(std::span<const uint8_t> frame_data);

}  // namespace tavorin::net
