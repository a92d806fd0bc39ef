// EndpointConfig: what an endpoint is told at bind time besides its key and
// protocols: where its relays are, how it looks devices up, and the QUIC
// transport's settings.
#pragma once

#include <string>
#include <vector>

#include "net/quic/quic_settings.h"

namespace tavorin::net {

struct EndpointConfig {
  // Relays to use as home relay, in order of preference (see relay_client.h
  // for the URL forms), and the DNS server ("host:port"; empty for the
  // system's) and origin for looking devices up by id (address_lookup.h).
  std::vector<std::string> relay_urls;
  // PEM authorities that tls:// relays' certificates must chain to; empty
  // for the system's trust store (the built-in preset).
  std::string relay_ca_file;
  std::string dns_server;
  std::string dns_origin;
  QuicSettings quic;
};

}  // namespace tavorin::net
