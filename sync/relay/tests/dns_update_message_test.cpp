// The UPDATE messages the publisher sends, byte for byte, and the reader of
// the server's responses.
#include "relay/dns_update_message.h"
#include "net/lookup/dns_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavorin::relay {
namespace {

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Expected bytes written out by hand (and checked with an independent encoder).
TEST(DnsUpdateMessage, EncodesReplaceAndDeleteExactly) {
  struct Case {
    const char* what;
    uint16_t id;
    TxtUpdate update;
    const char* hex;
  };
  const Case cases[] = {
      {"replace: delete the RRset (class ANY), add the record (IN, TTL 30)", 0x0102,
       {"relay.test", "abc.relay.test", std::string("hello"), {}},
       "0102280000010000000200000572656c617904746573740000060001036162630572656c6179047465737400001000ff000000000000"
       "036162630572656c6179047465737400001000010000001e00060568656c6c6f"},
      {"delete: exactly the records named (class NONE)", 0x0304,
       {"relay.test", "ABC.Relay.Test.", std::nullopt, {"a", "bb"}},
       "0304280000010000000200000572656c617904746573740000060001036162630572656c6179047465737400001000fe00000000000201"
       "61036162630572656c6179047465737400001000fe000000000003026262"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto message = encode_update(c.id, c.update);
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_EQ(*message, from_hex(c.hex));
  }
}

// A record longer than one string goes out as 255-byte strings, like the
// relay's own answers.
TEST(DnsUpdateMessage, SplitsLongTextsInto255ByteStrings) {
  const std::string text(300, 'x');
  auto message = encode_update(7, {"relay.test", "abc.relay.test", text, {}});
  ASSERT_TRUE(message);
  const size_t rdata = message->size() - 302;  // the TXT RDATA ends the message
  EXPECT_EQ(net::dns::be16(*message, rdata - 2), 302);
  EXPECT_EQ((*message)[rdata], 255);
  EXPECT_EQ((*message)[rdata + 256], 45);
}

TEST(DnsUpdateMessage, RefusesWhatCannotBeEncoded) {
  const std::string long_label(64, 'a');
  const TxtUpdate cases[] = {
      {"relay.test", "abc.other.test", std::string("x"), {}},     // outside the zone
      {"relay.test", "abc.notrelay.test", std::string("x"), {}},  // a suffix, not the zone
      {"relay.test", long_label + ".relay.test", std::string("x"), {}},
      {"relay.test", "a..relay.test", std::string("x"), {}},
      {"relay.test", "abc.relay.test", std::string(70000, 'x'), {}},
  };
  for (const auto& update : cases) EXPECT_FALSE(encode_update(1, update)) << update.name;
}

// A response header and zone as a server sends them, with `tail` appended.
std::vector<uint8_t> response(std::vector<uint8_t> tail, uint16_t additional = 0, uint8_t rcode = 0) {
  auto out = from_hex("1234a8000001000000000000" "0572656c617904746573740000060001");
  out[3] = rcode;
  out[11] = static_cast<uint8_t>(additional);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(DnsUpdateMessage, ReadsResponsesAndRejectsMalformedOnes) {
  auto plain = parse_response(response({}, 0, 5));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->id, 0x1234);
  EXPECT_EQ(plain->opcode, 5);
  EXPECT_EQ(plain->rcode, 5);
  EXPECT_FALSE(plain->tsig);
  EXPECT_EQ(rcode_name(5), "REFUSED");

  auto query = response({});
  query[2] = 0x28;
  // A TSIG record (compressed owner pointing at the zone) followed by another
  // record: TSIG must be last.
  const auto tsig = from_hex("c00c00fa00ff00000000001d0b686d61632d736861323536" "00" "00000000000000000000000000000000");
  auto tsig_then_more = tsig;
  const auto txt = from_hex("c00c0010000100000000000100");
  tsig_then_more.insert(tsig_then_more.end(), txt.begin(), txt.end());
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      from_hex("1234a8000001"),
      query,
      response({}, 1),                 // an additional record not there
      response({0x00}),                // trailing byte
      response(tsig_then_more, 2),
      response(from_hex("c01000fa00ff000000000003"), 1),  // pointer forward
      response(from_hex("c00c00fa00ff0000000000ff"), 1),  // RDATA past the end
  };
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(parse_response(bad[i])) << "case " << i;

  auto signed_one = parse_response(response(tsig, 1));
  ASSERT_TRUE(signed_one) << signed_one.error().message();
  ASSERT_TRUE(signed_one->tsig);
  EXPECT_EQ(signed_one->tsig->key_name, "relay.test");
  EXPECT_EQ(signed_one->tsig->algorithm, "hmac-sha256");
}

}  // namespace
}  // namespace tavorin::relay
