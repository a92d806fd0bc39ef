// EndpointConfig: what an endpoint is told at bind time besides its key and
// protocols: where its relays are, how it looks devices up, the QUIC
// transport's settings, and how much strangers may make it hold.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "net/quic/quic_settings.h"

namespace tavorin::net {

// Bounds on what incoming connections may cost. Anyone can send a first
// packet, from any address it likes; these keep what that costs the
// endpoint small and let an honest client in while it happens.
struct IncomingLimits {
  // Connections still in their handshake; the oldest is dropped to make
  // room, first among those from the same source.
  size_t half_open = 256;
  size_t half_open_per_source = 16;
  // With this many half-open, a new client must first prove its address
  // with a Retry round trip, so forged sources create nothing.
  size_t retry_above = 16;
  // Incoming connections in all and per source (an IPv4 address, an IPv6
  // /64, one relayed device); beyond them new ones are refused at once.
  size_t connections = 1024;
  size_t connections_per_source = 64;
  // Handshakes completed that nobody has accepted yet; beyond it the oldest
  // is closed.
  size_t unclaimed = 64;
};

// Bounds on the memory that streams' send buffers hold (bytes written and
// not yet acknowledged, counted in the buffers' 64 KiB chunks). They bind
// per connection and per endpoint, not per stream, so many transfers at once
// cost a small multiple of one; each stream's own bound is
// QuicSettings::send_buffer. A writer beyond them waits until ACKs give
// memory back.
struct SendLimits {
  size_t endpoint = 8u << 20;
  size_t connection = 8u << 20;
  // What a stream may always hold, whatever the others hold, so every
  // writer keeps going (this can take the totals past the bounds above by
  // this much per stream). At least one chunk counts, whatever is set.
  size_t stream_floor = 128u << 10;
};

struct EndpointConfig {
  // Relays to use as home relay, the quickest to reach at start (see relay_client.h
  // for the URL forms), and the DNS server ("host:port"; empty for the
  // system's) and origin for looking devices up by id (address_lookup.h).
  std::vector<std::string> relay_urls;
  // PEM authorities that tls:// relays' certificates must chain to; empty
  // for the system's trust store (the built-in preset).
  std::string relay_ca_file;
  std::string dns_server;
  std::string dns_origin;
  QuicSettings quic;
  IncomingLimits incoming;
  SendLimits send;
  // An endpoint that only dials out: first packets of connections others
  // start are dropped unread, costing nothing and telling nothing.
  bool dial_only = false;
  // Whether a connection on the relay tells the remote our addresses and
  // probes the ones it names, to move to a direct path through NAT routers.
  // Off, such connections stay relayed (what tests of the relayed path
  // need) and our interface addresses are not told to anyone.
  bool punch_holes = true;
};

}  // namespace tavorin::net
