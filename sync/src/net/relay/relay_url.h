// Relay URLs: "tcp://host:port" (plain TCP, loopback only) and
// "tls://host:port" ("[v6]:port" too), and their canonical text, which is
// what a client's login proof names so that it counts at that relay alone.
#pragma once

#include <string>
#include <string_view>

#include "net/error.h"

namespace tavorin::net {

struct RelayUrlParts {
  bool tls = false;
  std::string host;
  std::string port;
};

// Splits a relay URL; a trailing '/' is ignored.
Result<RelayUrlParts> parse_relay_url(std::string_view url);

// The URL as the login proof names it: the scheme, the host in lower case
// (an IPv6 address in brackets), the port without leading zeros.
Result<std::string> canonical_relay_url(std::string_view url);

}  // namespace tavorin::net
