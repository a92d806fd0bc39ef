// PeerAddress: where a device can be reached, and its JSON form, which crosses
// the binding boundary:
//   {"id":"<64 hex digits>","addrs":[{"Relay":"<url>"},{"Ip":"1.2.3.4:5"},
//    {"Ip":"[::1]:5"},{"Custom":{"id":7,"data":[1,2]}}]}
// Written compactly with "id" before "addrs"; read in any key order, with
// duplicate keys rejected.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/endpoint_id.h"
#include "net/error.h"

namespace tavorin::net {

struct RelayUrl {
  std::string url;
  auto operator<=>(const RelayUrl&) const = default;
};

struct CustomAddr {
  uint64_t id = 0;
  std::vector<uint8_t> data;
  auto operator<=>(const CustomAddr&) const = default;
};

using IpAddr = asio::ip::udp::endpoint;
using TransportAddr = std::variant<RelayUrl, IpAddr, CustomAddr>;

struct PeerAddress {
  EndpointId id;
  std::vector<TransportAddr> addrs;  // each once

  explicit PeerAddress(EndpointId id_ = {}, std::vector<TransportAddr> addrs_ = {});

  std::string to_json() const;
  // Fails with the JSON reader's text, or a text naming what is wrong.
  static Result<PeerAddress> from_json(std::string_view text);

  std::vector<IpAddr> ip_addrs() const;
  std::optional<std::string> relay_url() const;

  // Equal ids and the same set of addresses, in any order.
  bool same_as(const PeerAddress& other) const;
};

// "1.2.3.4:5" or "[::1]:5".
std::string ip_addr_text(const IpAddr& addr);
std::optional<IpAddr> parse_ip_addr(std::string_view text);

}  // namespace tavorin::net
