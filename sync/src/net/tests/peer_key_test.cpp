// The key a TLS peer shows counts only as an Ed25519 key on the curve.
#include "net/quic/peer_key.h"

#include <gtest/gtest.h>

#include "testkit/net_loop.h"

namespace tavorin::net {
namespace {

// Builds the DER form of a public key from a hex prefix and raw key bytes, and checks which of
// these endpoint_id_of_peer_key turns into an id. The prefix is read two digits at a time. An
// accepted key must give back the very id it was built from.
std::vector<uint8_t> spki(const char* algorithm_prefix_hex, std::span<const uint8_t> key) {
  std::vector<uint8_t> out;
  for (const char* p = algorithm_prefix_hex; p[0] && p[1]; p += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

TEST(PeerKeyTest, OnlyAnEd25519PointIsAnId) {
  const auto id = EndpointId::of_secret(testkit::random_secret());
  // It has the length of a real key, so a check of size and algorithm alone would let it through.
  const std::vector<uint8_t> not_a_point(32, 0xff);
  // The X25519 prefix differs from the Ed25519 one in a single byte, 6e for 70, and carries the
  // same key bytes, so only the algorithm can decide that case.
  struct Case {
    const char* what;
    std::vector<uint8_t> der;
    bool accepted;
  } cases[] = {
      {"Ed25519", spki("302a300506032b6570032100", id.bytes()), true},
      {"X25519, same shape", spki("302a300506032b656e032100", id.bytes()), false},
      {"Ed25519, not a point", spki("302a300506032b6570032100", not_a_point), false},
      {"truncated", spki("302a300506032b65700321", {}), false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    auto got = endpoint_id_of_peer_key(c.der);
    EXPECT_EQ(got.has_value(), c.accepted) << c.what;
    if (got) {
      EXPECT_EQ(*got, id) << c.what;
    }
  }
}

}  // namespace
}  // namespace tavorin::net
