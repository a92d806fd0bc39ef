// Signed address records: what verifies, and what is turned away.
#include <gtest/gtest.h>

#include "net/lookup/address_record.h"
#include "testkit/net_loop.h"

namespace tavorin::net {
namespace {

// Signs address records with a random key, turns them into text and reads the text back under the
// id of that key. The outcome is either the same fields again, from which a dialable peer address
// is built, or a failure with one exact message. Each test gets a fresh fixture, so the key
// differs from test to test while the two direct addresses stay the same. The id is computed from
// the key, so the key has to be declared before it.
struct AddressRecordTest : ::testing::Test {
  SecretKey key = testkit::random_secret();
  EndpointId id = EndpointId::of_secret(key);
  std::vector<IpAddr> direct{*parse_ip_addr("192.0.2.7:4433"), *parse_ip_addr("[2001:db8::1]:4433")};
};

TEST_F(AddressRecordTest, RoundTripsThroughText) {
  auto record = AddressRecord::sign(key, "tcp://127.0.0.1:9000", direct, 1234567);
  ASSERT_TRUE(record);
  auto back = AddressRecord::verified(record->to_text(), id);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->relay_url, "tcp://127.0.0.1:9000");
  EXPECT_EQ(back->direct, direct);
  EXPECT_EQ(back->time_us, 1234567u);
  auto peer = back->to_peer_address();
  EXPECT_TRUE(peer.same_as(PeerAddress(id, {RelayUrl{"tcp://127.0.0.1:9000"}, direct[0], direct[1]})));
}

// Observed addresses come back marked as such and follow the interface
// addresses as dial candidates; one that is also an interface address is
// not offered twice.
TEST_F(AddressRecordTest, ObservedAddressesRoundTripAfterTheInterfaceOnes) {
  // The second address repeats direct[0]. The record keeps it, but the peer address built from the
  // record must not.
  const std::vector<IpAddr> observed{*parse_ip_addr("198.51.100.9:61000"), *parse_ip_addr("192.0.2.7:4433"),
                                     *parse_ip_addr("[2001:db8::9]:4433")};
  auto record = AddressRecord::sign(key, "tcp://127.0.0.1:9000", direct, 77, observed);
  ASSERT_TRUE(record);
  const std::string text = record->to_text();
  // The leading space and the closing " s=" pin the layout: all three observed addresses, the
  // repeated one included, stand in the order given, right before the signature.
  EXPECT_NE(text.find(" o=198.51.100.9:61000 o=192.0.2.7:4433 o=[2001:db8::9]:4433 s="), std::string::npos) << text;
  auto back = AddressRecord::verified(text, id);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->direct, direct);
  EXPECT_EQ(back->observed, observed);
  EXPECT_TRUE(back->to_peer_address().same_as(
      PeerAddress(id, {RelayUrl{"tcp://127.0.0.1:9000"}, direct[0], direct[1], observed[0], observed[2]})));

  std::string moved = text;
  // The 14 characters are replaced by 14 others that still form a valid address, so the text
  // parses and the signature is what fails.
  moved.replace(moved.find("o=198.51.100.9"), 14, "o=198.51.100.8");
  auto altered = AddressRecord::verified(moved, id);
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().message(), "an address record whose signature does not verify");
}

// A record that someone else signed, or that was changed after signing, does
// not count for this id.
TEST_F(AddressRecordTest, ForgedOrAlteredRecordsFail) {
  const std::string good = AddressRecord::sign(key, "tcp://127.0.0.1:9000", direct, 1)->to_text();
  // Its fields and time equal those of the good record, so the signing key is all that can make it
  // fail.
  const std::string forged =
      AddressRecord::sign(testkit::random_secret(), "tcp://127.0.0.1:9000", direct, 1)->to_text();
  std::string moved = good;
  moved.replace(moved.find("192.0.2.7"), 9, "192.0.2.8");
  std::string newer = good;
  // The time is covered by the signature too; otherwise an old record could be passed off as a
  // newer one.
  newer.replace(newer.find("t=1"), 3, "t=2");

  for (const auto& text : {forged, moved, newer}) {
    auto r = AddressRecord::verified(text, id);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "an address record whose signature does not verify");
  }
}

TEST_F(AddressRecordTest, MalformedTextsSayWhatIsWrong) {
  // 128 digits have the shape of a signature, unlike the "s=12" case, so each text that ends in
  // this one is turned away for its own field, before the signature's validity is reported on.
  const std::string sig = " s=" + std::string(128, '0');
  // An address without a port is as malformed as an empty one, and an unknown field is refused
  // rather than skipped. The last text has no signature either, yet must be reported as too long,
  // so the length check comes first.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"v=tav1 t=1", "an address record without a signature"},
      {"v=tav2 t=1" + sig, "an address record of an unknown version"},
      {"v=tav1" + sig, "an address record without a time"},
      {"v=tav1 t=x" + sig, "an address record with a malformed time"},
      {"v=tav1 t=1 t=2" + sig, "an address record with two times"},
      {"v=tav1 t=1 a=nowhere" + sig, "an address record with a malformed address"},
      {"v=tav1 t=1 o=nowhere" + sig, "an address record with a malformed observed address"},
      {"v=tav1 t=1 o=192.0.2.1" + sig, "an address record with a malformed observed address"},
      {"v=tav1 t=1 o=" + sig, "an address record with a malformed observed address"},
      {"v=tav1 t=1 q=1" + sig, "an address record with an unknown field"},
      {"v=tav1 t=1 s=12", "an address record with a malformed signature"},
      {"v=tav1 t=1 r=a r=b" + sig, "an address record with two relays"},
      {std::string(kMaxRecordText + 1, 'v'), "an address record too long"},
  };
  for (const auto& c : cases) {
    auto r = AddressRecord::verified(c.text, id);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  EXPECT_FALSE(AddressRecord::sign(key, "tcp://a b:1", {}, 1)) << "a URL with a space would split the record";
}

TEST_F(AddressRecordTest, DnsLabelIsShortLowerCaseAndReadsBack) {
  const std::string label = dns_label(id);
  // 32 bytes are 256 bits, which take 52 characters of five bits each. That fits the 63-character
  // limit of a DNS label, where 64 hex digits would not.
  EXPECT_EQ(label.size(), 52u);
  EXPECT_EQ(label.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_EQ(EndpointId::parse(label).value(), id);
}

}  // namespace
}  // namespace tavorin::net
