// The congestion control a connection gets when its settings leave the
// choice to the path: BBR to another machine of the local network, BBR v2
// beyond it and on loopback.
#include "net/congestion_choice.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavorin::net {
namespace {

std::vector<IpAddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<IpAddr> out;
  for (const char* t : texts) out.push_back(*parse_ip_addr(t));
  return out;
}

TEST(CongestionChoiceTest, LocalPathsGetBbrOthersBbr2) {
  struct Case {
    std::vector<IpAddr> direct;
    CongestionControl expected;
  };
  const Case cases[] = {
      {addrs({"192.168.1.20:9", "10.0.0.3:9", "172.31.255.1:9"}), CongestionControl::kBbr},
      {addrs({"169.254.3.4:9", "[fe80::1]:9", "[fd00::5]:9"}), CongestionControl::kBbr},
      {addrs({"[::ffff:192.168.0.7]:9"}), CongestionControl::kBbr},
      {addrs({"127.0.0.1:9"}), CongestionControl::kBbr2},
      {addrs({"[::1]:9"}), CongestionControl::kBbr2},
      {addrs({"203.0.113.9:9"}), CongestionControl::kBbr2},
      {addrs({"[2001:db8::1]:9"}), CongestionControl::kBbr2},
      // The shared carrier-grade range spans an operator's network.
      {addrs({"100.64.0.1:9"}), CongestionControl::kBbr2},
      // One address beyond the local network may be the path taken.
      {addrs({"192.168.1.20:9", "203.0.113.9:9"}), CongestionControl::kBbr2},
      // Heard through the relay, or no direct address at all.
      {{}, CongestionControl::kBbr2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_for_path(QuicSettings{}, c.direct).congestion_control, c.expected)
        << (c.direct.empty() ? std::string("(none)") : c.direct.front().address().to_string());
  }
}

TEST(CongestionChoiceTest, AControllerSetExplicitlyIsKept) {
  for (auto fixed : {CongestionControl::kCubic, CongestionControl::kBbr, CongestionControl::kBbr2}) {
    QuicSettings settings;
    settings.congestion_control = fixed;
    EXPECT_EQ(settings_for_path(settings, addrs({"127.0.0.1:9"})).congestion_control, fixed);
    EXPECT_EQ(settings_for_path(settings, addrs({"203.0.113.9:9"})).congestion_control, fixed);
  }
}

}  // namespace
}  // namespace tavorin::net
