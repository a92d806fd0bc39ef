// Mapping probes and answers: what reads back, and what is not one.
#include <gtest/gtest.h>

#include "net/path_probe.h"
#include "net/relay/mapping_probe.h"

namespace tavorin::net {
namespace {

const MappingNonce kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(MappingProbeFormat, ProbesAndAnswersReadBack) {
  const auto probe = mapping_probe(kNonce);
  EXPECT_EQ(parse_mapping_probe(probe), kNonce);
  EXPECT_FALSE(parse_path_probe(probe)) << "never taken for a path probe";
  for (const auto& seen : {*parse_ip_addr("203.0.113.5:61234"), *parse_ip_addr("[2001:db8::7]:443")}) {
    const auto answer = mapping_answer(kNonce, seen);
    auto back = parse_mapping_answer(answer);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->nonce, kNonce);
    EXPECT_EQ(back->seen, seen);
    EXPECT_FALSE(parse_mapping_probe(answer));
  }
  EXPECT_FALSE(parse_mapping_answer(probe));
}

TEST(MappingProbeFormat, MalformedAnswersAreNotAnswers) {
  const auto good = mapping_answer(kNonce, *parse_ip_addr("192.0.2.1:9"));
  auto with = [&](size_t at, uint8_t value) {
    auto a = good;
    a[at] = value;
    return a;
  };
  const std::array<uint8_t, kMappingAnswerSize> cases[] = {
      with(0, 0x40),  // a QUIC packet's first byte
      with(1, 'x'),   // another magic
      with(25, 5),    // unknown family
      with(30, 1),    // bytes beyond an IPv4 address
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_mapping_answer(c));
  EXPECT_FALSE(parse_mapping_answer(std::span(good).first(kMappingAnswerSize - 1)));
}

}  // namespace
}  // namespace tavorin::net
