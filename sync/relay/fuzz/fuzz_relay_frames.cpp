// Relay frames as a client or the relay reads them: header, then the payload
// of whatever type it names.
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/relay/relay_protocol.h"

using namespace tavorin::net::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (in.size() >= kHeaderSize) {
    auto header = parse_header(std::span<const uint8_t, kHeaderSize>(in.data(), kHeaderSize));
    if (!header) return 0;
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
      case FrameType::Receive: (void)parse_datagram(payload); break;
      case FrameType::Observed: (void)parse_observed(payload); break;
      case FrameType::ProbeAt: (void)parse_probe_at(payload); break;
      default: break;
    }
    in = in.subspan(payload.size());
  }
  return 0;
}
