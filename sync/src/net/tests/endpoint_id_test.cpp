// Reading device ids: the hex form, base-32 in either case, and everything
// that must be refused with "not a device id".
#include "net/endpoint_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "testkit/net_loop.h"

namespace tavorin::net {
namespace {

// Unpadded RFC 4648 base-32 of 32 bytes (52 characters).
std::string base32(const std::array<uint8_t, 32>& bytes, bool lower) {
  const char* alphabet = lower ? "abcdefghijklmnopqrstuvwxyz234567" : "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Never cleared: bits already written move up and are masked off or shifted out. At most 4 bits
  // wait when a byte arrives, so no more than 12 matter at a time.
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    buffer = buffer << 8 | b;
    bits += 8;
    // The first byte leaves 3 bits over after one character; the second makes that 11, enough for
    // two more characters with 1 bit left.
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(buffer >> bits) & 31]);
    }
  }
  // 256 bits fill 51 characters and leave one bit, which is padded with four zero bits to make the
  // 52nd.
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::string upper(std::string s) {
  // Taking unsigned char matters because std::toupper is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(EndpointIdTest, TextIsLowerCaseHexOfThePublicKey) {
  auto id = EndpointId::of_secret(testkit::random_secret());
  auto text = id.to_string();
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto back = EndpointId::parse(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, id);
}

TEST(EndpointIdTest, ParsingTable) {
  auto id = EndpointId::of_secret(testkit::random_secret());
  auto hex = id.to_string();
  // 32 bytes that are not an encoding of a curve point: y = 2 has no x.
  std::array<uint8_t, 32> off_curve{};
  // The encoding is little-endian, so y = 2 sits in the first byte.
  off_curve[0] = 2;
  std::string off_curve_hex(64, '0');
  // The first byte is written as "02", which puts its low digit at index 1.
  off_curve_hex[1] = '2';

  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // The "g" replaces the first digit instead of being added, so that text keeps its 64 characters
  // and fails on the digit alone.
  const Case cases[] = {
      {"lower-case hex", hex, true},
      {"upper-case hex", upper(hex), false},
      {"base-32, upper case", base32(id.bytes(), false), true},
      {"base-32, lower case", base32(id.bytes(), true), true},
      {"hex one digit short", hex.substr(0, 63), false},
      {"hex one digit long", hex + "0", false},
      {"base-32 one character short", base32(id.bytes(), false).substr(0, 51), false},
      {"base-32 with padding", base32(id.bytes(), false) + "====", false},
      {"empty", "", false},
      {"hex with a non-digit", "g" + hex.substr(1), false},
      {"not a curve point (hex)", off_curve_hex, false},
      {"not a curve point (base-32)", base32(off_curve, false), false},
      {"all zero (small order)", std::string(64, '0'), false},
  };
  for (const auto& c : cases) {
    auto parsed = EndpointId::parse(c.text);
    EXPECT_EQ(parsed.ok(), c.accepted) << c.what;
    if (parsed.ok()) {
      // Acceptance alone is not enough: both spellings must decode to the very id they were made
      // from.
      EXPECT_EQ(*parsed, id) << c.what;
    } else {
      EXPECT_EQ(parsed.error().message(), "not a device id") << c.what;
    }
  }
}

}  // namespace
}  // namespace tavorin::net
