// TSIG signing and verification with fixed keys and times, and the key file.
#include "relay/tsig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "relay/dns_update_message.h"
#include "net/lookup/dns_wire.h"

namespace tavorin::relay {
namespace {

constexpr uint64_t kTime = 1700000000;

// Each two hex digits become one byte, so "1234" gives 0x12, 0x34. A last odd digit is dropped,
// and std::stoi throws when a pair does not begin with a hex digit.
std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The name is already in canonical form, because tsig_verify compares key names as plain strings.
const TsigKey kKey{"tavorin-relay", std::vector<uint8_t>(32, 0x5a)};
const std::vector<uint8_t> kRequestMac(32, 0xa5);

// A NOERROR response to an UPDATE of relay.test, signed at kTime over
// kRequestMac with kKey, its MAC computed by an independent HMAC.
const char* kSignedResponse =
    "1234a80000010000000000010572656c6179047465737400000600010d7461766f72696e2d72656c61790000fa00ff00000000003d0b686d"
    "61632d7368613235360000006553f100012c00208f191318e898fe072ea3c2d8f555ab87245f540c2b4595fc78a7aa0fee97634b12340000"
    "0000";

// The record from parse_response carries its offset into `message`, so tsig_verify has to be given
// the same bytes that were parsed. A message that parses but has no TSIG record gets an error of
// its own, as tsig_verify needs a record to work on.
net::Result<void> check(std::span<const uint8_t> message, const TsigKey& key, std::span<const uint8_t> request_mac,
                   uint64_t now) {
  auto response = parse_response(message);
  if (!response) return response.error();
  if (!response->tsig) return net::Error("unsigned");
  return tsig_verify(message, *response->tsig, key, request_mac, now);
}

TEST(Tsig, VerifiesAResponseSignedElsewhere) {
  const auto message = from_hex(kSignedResponse);
  // The clock is ten seconds past signing, so this also shows that a small skew is accepted.
  auto ok = check(message, kKey, kRequestMac, kTime + 10);
  EXPECT_TRUE(ok) << ok.error().message();
}

// What a response signed by us as a server must survive, and what must fail.
TEST(Tsig, SignsAndVerifiesOnlyTheRightResponse) {
  auto request = encode_update(0x4242, {"relay.test", "abc.relay.test", std::string("v=tav1 x"), {}});
  ASSERT_TRUE(request);
  // tsig_sign changes the request in place. The MAC it returns has to be kept, since the answer
  // below is signed and checked over it.
  auto request_mac = tsig_sign(*request, kKey, kTime);
  ASSERT_TRUE(request_mac);
  EXPECT_EQ(request_mac->size(), kHmacSha256Size);
  EXPECT_EQ(net::dns::be16(*request, 10), 1);  // the TSIG record is counted

  // The two adjacent literals join into one string before from_hex sees them. The answer is
  // unsigned until the next statement.
  auto answer = from_hex("4242a8000001000000000000" "0572656c617904746573740000060001");
  ASSERT_TRUE(tsig_sign(answer, kKey, kTime, *request_mac));

  TsigKey other_secret = kKey;
  // One flipped bit under the same key name: the name check passes and the MAC comparison has to
  // catch it. The renamed key below is stopped earlier, at the name check.
  other_secret.secret[0] ^= 1;
  TsigKey other_name = kKey;
  other_name.name = "someone-else";
  auto other_mac = *request_mac;
  // The length stays the same, so only the content of the digest input differs from what was
  // signed.
  other_mac[5] ^= 1;
  auto flipped = answer;
  flipped[3] = 5;  // the server's REFUSED made NOERROR on the way
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    TsigKey key;
    std::vector<uint8_t> request_mac;
    uint64_t now;
    bool ok;
  };
  // The time cases sit on both sides of the limit: tsig_verify refuses a skew greater than the
  // fudge, so with 300 seconds a skew of 300 passes and 301 fails, whether the clock is ahead or
  // behind.
  const Case cases[] = {
      {"as signed", answer, kKey, *request_mac, kTime, true},
      {"at the edge of the fudge", answer, kKey, *request_mac, kTime + kTsigFudge, true},
      {"past the fudge", answer, kKey, *request_mac, kTime + kTsigFudge + 1, false},
      {"before the fudge", answer, kKey, *request_mac, kTime - kTsigFudge - 1, false},
      {"another secret", answer, other_secret, *request_mac, kTime, false},
      {"another key name", answer, other_name, *request_mac, kTime, false},
      {"over another request", answer, kKey, other_mac, kTime, false},
      {"altered RCODE", flipped, kKey, *request_mac, kTime, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto verdict = check(c.message, c.key, c.request_mac, c.now);
    // The error is read only when there is one, so the accepted case prints an empty string.
    EXPECT_EQ(verdict.ok(), c.ok) << (verdict ? "" : verdict.error().message());
  }
}

// The server's unsigned refusals (BADSIG, BADKEY) and a truncated MAC fail.
TEST(Tsig, RefusesServerErrorsAndShortMacs) {
  auto response = parse_response(from_hex(kSignedResponse));
  ASSERT_TRUE(response && response->tsig);
  const auto message = from_hex(kSignedResponse);
  // tsig_verify takes the record apart from the message, so it is enough to alter a copy of the
  // record and leave the bytes alone.
  auto bad_sig = *response->tsig;
  bad_sig.error = kBadSig;
  bad_sig.mac.clear();
  // The record's error is looked at before the MAC size. That order makes the empty MAC come back
  // as BADSIG instead of as a complaint about its length.
  auto verdict = tsig_verify(message, bad_sig, kKey, kRequestMac, kTime);
  ASSERT_FALSE(verdict);
  EXPECT_NE(verdict.error().message().find("BADSIG"), std::string::npos);
  auto short_mac = *response->tsig;
  // These 16 bytes are the first half of the right MAC; they are still refused, because only the
  // full 32 are accepted.
  short_mac.mac.resize(16);
  EXPECT_FALSE(tsig_verify(message, short_mac, kKey, kRequestMac, kTime));
}

TEST(TsigKeyFile, ReadsTheServersKeyClause) {
  // Covers both comment styles, tabs, and upper case in the name and the algorithm; the name's
  // trailing dot must go too, since the result is expected in canonical form.
  auto key = parse_tsig_key(
      "# made by the operator\n"
      "key \"Tavorin-Relay.\" {\n"
      "\talgorithm HMAC-SHA256;  // the only one\n"
      "\tsecret \"WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=\";\n"
      "};\n");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->name, "tavorin-relay");
  EXPECT_EQ(key->secret, std::vector<uint8_t>(32, 0x5a));
}

TEST(TsigKeyFile, RefusesOtherFormsWithoutShowingTheSecret) {
  const std::string secret = "c2GfygT2ZNViX9OdfW5aBZMbDRG=";
  // In order: another algorithm, no secret, a secret that does not decode, no ';' after the
  // secret, a second clause, an unknown statement, no clause at all, and a quoted string that
  // never closes.
  const std::string cases[] = {
      "key \"k\" { algorithm hmac-md5; secret \"" + secret + "\"; };",
      "key \"k\" { algorithm hmac-sha256; };",
      "key \"k\" { algorithm hmac-sha256; secret \"not base64!\"; };",
      "key \"k\" { algorithm hmac-sha256; secret \"" + secret + "\" };",
      "key \"k\" { algorithm hmac-sha256; secret \"" + secret + "\"; }; key \"j\" { };",
      "key \"k\" { algorithm hmac-sha256; secret \"" + secret + "\"; owner x; };",
      "k:" + secret,
      "key \"k\" { algorithm hmac-sha256; secret \"" + secret,
  };
  for (const auto& text : cases) {
    auto key = parse_tsig_key(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().message().find(secret), std::string::npos);
  }
}

TEST(TsigKeyFile, WarnsOfAFileOthersCanRead) {
  // The process id keeps test runs going on at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("tsig-key-test-" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path) << "key \"k\" { algorithm hmac-sha256; secret \"c2VjcmV0\"; };\n";
  ::chmod(path.c_str(), 0644);
  // Loose permissions do not stop the key from loading; they only set the warning, which is the
  // mode in octal.
  auto loose = load_tsig_key_file(path);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->warning, "0644");
  ::chmod(path.c_str(), 0600);
  auto tight = load_tsig_key_file(path);
  ASSERT_TRUE(tight);
  EXPECT_FALSE(tight->warning);
  std::filesystem::remove(path);
  EXPECT_FALSE(load_tsig_key_file(path));
}

}  // namespace
}  // namespace tavorin::relay
