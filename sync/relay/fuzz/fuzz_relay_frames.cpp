// Relay frames as a client or the relay reads them: header, then the payload
// of whatever type it names. A whole datagram frame is also readdressed in
// place as the relay forwards it, and must then read back with the new peer
// and the same datagram. Last, the input is cut into a run of Send frames
// (the first byte choosing the segment size), which must read back as the
// same bytes in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "net/relay/relay_protocol.h"

using namespace tavorin::net::relay;

namespace {

void readdress_checked(std::span<const uint8_t> whole) {
  std::vector<uint8_t> frame(whole.begin(), whole.end());
  PeerKey from;
  from.fill(0x5a);
  auto named = readdress_datagram(frame, FrameType::Receive, from);
  if (!named) {
    if (frame != std::vector<uint8_t>(whole.begin(), whole.end())) std::abort();  // failed, so unchanged
    return;
  }
  auto before = parse_datagram(whole.subspan(kHeaderSize));
  auto after = parse_datagram(std::span<const uint8_t>(frame).subspan(kHeaderSize));
  if (!before || !after || before->peer != *named || after->peer != from) std::abort();
  if (frame[0] != static_cast<uint8_t>(FrameType::Receive)) std::abort();
  if (!std::equal(before->datagram.begin(), before->datagram.end(), after->datagram.begin(), after->datagram.end()))
    std::abort();
}

void run_round_trip(std::span<const uint8_t> in) {
  if (in.empty()) return;
  const size_t segment = size_t{in[0]} + 1;
  const auto data = in.subspan(1);
  PeerKey to;
  to.fill(0xa5);
  std::vector<uint8_t> frames;
  append_datagram_frames(frames, FrameType::Send, to, data, segment);
  std::vector<uint8_t> back;
  std::span<const uint8_t> rest(frames);
  while (!rest.empty()) {
    auto header = parse_header(std::span<const uint8_t, kHeaderSize>(rest.data(), kHeaderSize));
    if (!header || header->type != FrameType::Send || rest.size() < kHeaderSize + header->length) std::abort();
    auto datagram = parse_datagram(rest.subspan(kHeaderSize, header->length));
    if (!datagram || datagram->peer != to || datagram->datagram.size() > segment) std::abort();
    back.insert(back.end(), datagram->datagram.begin(), datagram->datagram.end());
    rest = rest.subspan(kHeaderSize + header->length);
  }
  if (!std::equal(back.begin(), back.end(), data.begin(), data.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  run_round_trip(in);
  while (in.size() >= kHeaderSize) {
    auto header = parse_header(std::span<const uint8_t, kHeaderSize>(in.data(), kHeaderSize));
    if (!header) return 0;
    const auto whole = in.first(std::min<size_t>(kHeaderSize + header->length, in.size()));
    in = in.subspan(kHeaderSize);
    const auto payload = in.first(std::min<size_t>(header->length, in.size()));
    switch (header->type) {
      case FrameType::Challenge: (void)parse_challenge(payload); break;
      case FrameType::Auth: {
        auto auth = parse_auth(payload);
        if (auth) (void)verify_auth(*auth, Challenge{}, "tcp://127.0.0.1:1");
        break;
      }
      case FrameType::Send:
      case FrameType::Receive:
        (void)parse_datagram(payload);
        readdress_checked(whole);
        break;
      case FrameType::Observed: (void)parse_observed(payload); break;
      case FrameType::ProbeAt: (void)parse_probe_at(payload); break;
      default: break;
    }
    in = in.subspan(payload.size());
  }
  return 0;
}
