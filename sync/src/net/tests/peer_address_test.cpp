// PeerAddress JSON: the exact written form, reading in any order, and the
// texts that must be refused.
#include "net/peer_address.h"

#include <gtest/gtest.h>

#include "testkit/net_loop.h"

namespace tavorin::net {
namespace {

// Writes PeerAddress values as JSON, reads them back and feeds the reader texts it has to refuse.
// The id is random but made once per run, so the expected text and the address under test name the
// same device. Accepted texts are compared with same_as, and refused ones must come with an error
// message. The zone test calls parse_ip_addr directly, without any JSON around it.
EndpointId some_id() {
  static const auto id = EndpointId::of_secret(testkit::random_secret());
  return id;
}

TEST(PeerAddressTest, WritesCompactlyWithIdFirst) {
  PeerAddress address(some_id(), {RelayUrl{"https://relay.example/"},
                                  IpAddr(asio::ip::make_address("192.0.2.7"), 4433),
                                  IpAddr(asio::ip::make_address("2001:db8::1"), 80),
                                  CustomAddr{7, {0, 255, 16}}});
  // Compared byte for byte, so spacing, key order and the order of the addresses are all part of
  // the written form. IPv6 stands in brackets, and custom data is an array of numbers.
  EXPECT_EQ(address.to_json(),
            "{\"id\":\"" + some_id().to_string() +
                "\",\"addrs\":[{\"Relay\":\"https://relay.example/\"},{\"Ip\":\"192.0.2.7:4433\"},"
                "{\"Ip\":\"[2001:db8::1]:80\"},{\"Custom\":{\"id\":7,\"data\":[0,255,16]}}]}");
  auto back = PeerAddress::from_json(address.to_json());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->same_as(address));
}

TEST(PeerAddressTest, ReadsKeysAndAddressesInAnyOrder) {
  std::string text = "{ \"addrs\" : [ {\"Ip\":\"[::1]:9\"}, {\"Ip\":\"127.0.0.1:8\"} ], \"id\": \"" +
                     some_id().to_string() + "\" }";
  auto parsed = PeerAddress::from_json(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // Listed here in the other order than in the text, and same_as must still hold.
  PeerAddress expected(some_id(), {IpAddr(asio::ip::make_address("127.0.0.1"), 8),
                                   IpAddr(asio::ip::make_address("::1"), 9)});
  EXPECT_TRUE(parsed->same_as(expected));
  EXPECT_EQ(parsed->ip_addrs().size(), 2u);
}

// An IPv6 zone is the writer's interface, by number or by name: a number is
// kept, and a name this machine does not know reads as no zone (records
// written on Linux name the zone, those written on Windows number it).
TEST(PeerAddressTest, ReadsIpv6ZonesByNumberOrName) {
  const struct {
    const char* text;
    uint32_t scope;
  } cases[] = {
      {"[fe80::1%4]:9", 4},
      {"[fe80::1%no-such-interface]:9", 0},
      {"[fe80::1]:9", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ip_addr(c.text);
    ASSERT_TRUE(parsed) << c.text;
    // A scope of 0 stands for no zone, so an unknown name and a missing zone read the same. The
    // address itself is still accepted.
    EXPECT_EQ(parsed->address().to_v6().scope_id(), c.scope) << c.text;
    EXPECT_EQ(parsed->port(), 9) << c.text;
  }
}

TEST(PeerAddressTest, RefusesMalformedAddresses) {
  std::string id = "\"" + some_id().to_string() + "\"";
  // Most texts are well-formed but for the one thing named. A repeated key is refused because
  // readers that keep the first and readers that keep the last would see different ids. Without
  // brackets, ::1:5 could be an address and port or just a longer address. 65536 and 256 are each
  // one past what a port and a byte can hold.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"no id", "{\"addrs\":[]}"},
      {"no addrs", "{\"id\":" + id + "}"},
      {"duplicate id", "{\"id\":" + id + ",\"id\":" + id + ",\"addrs\":[]}"},
      {"duplicate key inside an address", "{\"id\":" + id + ",\"addrs\":[{\"Custom\":{\"id\":1,\"id\":2,\"data\":[]}}]}"},
      {"id not a device id", "{\"id\":\"abc\",\"addrs\":[]}"},
      {"addrs not an array", "{\"id\":" + id + ",\"addrs\":{}}"},
      {"unknown kind", "{\"id\":" + id + ",\"addrs\":[{\"Carrier\":\"pigeon\"}]}"},
      {"two kinds in one", "{\"id\":" + id + ",\"addrs\":[{\"Ip\":\"1.2.3.4:5\",\"Relay\":\"x\"}]}"},
      {"ip without port", "{\"id\":" + id + ",\"addrs\":[{\"Ip\":\"1.2.3.4\"}]}"},
      {"ipv6 without brackets", "{\"id\":" + id + ",\"addrs\":[{\"Ip\":\"::1:5\"}]}"},
      {"port out of range", "{\"id\":" + id + ",\"addrs\":[{\"Ip\":\"1.2.3.4:65536\"}]}"},
      {"custom byte out of range", "{\"id\":" + id + ",\"addrs\":[{\"Custom\":{\"id\":1,\"data\":[256]}}]}"},
      {"custom id negative", "{\"id\":" + id + ",\"addrs\":[{\"Custom\":{\"id\":-1,\"data\":[]}}]}"},
      {"empty ipv6 zone", "{\"id\":" + id + ",\"addrs\":[{\"Ip\":\"[fe80::1%]:5\"}]}"},
      {"ipv4 with a zone", "{\"id\":" + id + ",\"addrs\":[{\"Ip\":\"1.2.3.4%1:5\"}]}"},
  };
  for (const auto& [what, text] : cases) {
    auto parsed = PeerAddress::from_json(text);
    EXPECT_FALSE(parsed.ok()) << what;
    // EXPECT_FALSE lets the loop go on after a failure, so the error is read only when there is
    // one.
    if (!parsed.ok()) {
      EXPECT_FALSE(parsed.error().message().empty()) << what;
    }
  }
}

}  // namespace
}  // namespace tavorin::net
