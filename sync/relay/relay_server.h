// RelayServer: the relay and address directory of the peer network.
//
// Accepts endpoint clients over TCP (TLS from a certificate and key, or plain
// TCP on loopback addresses only), challenges each with 32 fresh random bytes
// and admits it only if it signs them, together with one of this relay's
// URLs, with the key it claims. Admitted clients send datagrams addressed by
// endpoint id; the relay hands each to the client holding that id, if one is
// connected, and drops it otherwise. Each client has an outgoing queue
// bounded to `client_queue_bytes`, Pongs included: frames beyond it are
// dropped (UDP semantics; QUIC above recovers), so a slow or vanished client
// costs at most that much memory. Clients that say nothing for
// `silence_limit`, or read nothing for as long, are dropped.
//
// Strangers cannot lock honest clients out: a connection has `auth_limit` to
// finish its TLS handshake and the challenge, each source (an IP address, an
// IPv6 /64) may have `max_pending_per_source` such connections, and when
// `max_pending` are pending the oldest is dropped for the newcomer. Beyond
// `max_connections` (kept below the process's file limit) new connections are
// closed at once.
//
// A device logs in at home or as a visitor: a newer login replaces the older
// one of the same key and kind, a visit never displaces a home login, and a
// datagram for a device goes to its home login, else to its visit. Visitors
// publish nothing and count against `max_clients` like any client.
//
// Clients publish their signed address records; the relay keeps each one's
// latest within a window around its own clock (record_store.h) and serves it
// over DNS TXT (see net/dns_txt.h). Right after admitting a client it tells
// it the address its connection comes from and, with a probe port, where to
// send mapping probes.
//
// Runs on the executor it is given; the logger is called from it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"
#include "net/relay/relay_channel.h"
#include "relay/record_listener.h"
#include "relay/relay_stats.h"

namespace tavorin::relay {

struct RelayServerConfig {
  std::vector<asio::ip::tcp::endpoint> listen;
  // Plain TCP; refused unless every listen address is loopback.
  bool plain_tcp = false;
  std::string cert_file;  // PEM certificate chain, for TLS
  std::string key_file;   // PEM private key, for TLS
  // The URLs clients dial this relay by ("tls://relay.example.org:443"); a
  // login proof must name one of them or one the relay knows of itself:
  // SCHEME://ADDR:PORT (and SCHEME://localhost:PORT on loopback) of each
  // bound address. A relay behind a host name or a front must be told.
  std::vector<std::string> urls;
  std::string dns_origin = "relay.invalid";
  std::optional<asio::ip::udp::endpoint> dns_listen;
  // A UDP port, on the first listen address, answering mapping probes
  // (net/relay/mapping_probe.h) with the source address they came from; 0
  // lets the system pick. Off when empty.
  std::optional<uint16_t> probe_port;
  // Devices whose home is another relay may log in as visitors to reach
  // devices at home here (net/relay/relay_protocol.h); off, visits are
  // refused.
  bool accept_visitors = true;
  size_t client_queue_bytes = 1 << 20;
  size_t max_clients = 10000;
  // Connections still in their TLS handshake or challenge, in all and per
  // source; at the first limit the oldest is dropped, at the second the new
  // one is closed.
  size_t max_pending = 1000;
  size_t max_pending_per_source = 16;
  // Connections of every kind; 0 means max_clients + max_pending. The relay's
  // main keeps it below the file limit.
  size_t max_connections = 0;
  size_t max_records = 100000;
  size_t max_records_per_source = 64;
  // From accepting a connection to its client proving its key.
  std::chrono::seconds auth_limit{5};
  std::chrono::seconds silence_limit{30};
  // Where log lines go (connections, refusals, drops), one per event as an
  // event word and key=value fields (log_line.h). Never given key material:
  // ids are public keys, challenges and signatures are not logged.
  std::function<void(std::string_view)> log;
  // Told of every record stored and every one gone (evicted, expired, or its
  // client left), e.g. to publish them to a DNS server (dns_publisher.h).
  std::shared_ptr<RecordListener> record_listener;
};

class RelayServerImpl;

class RelayServer {
 public:
  static net::Result<std::unique_ptr<RelayServer>> start(asio::any_io_executor executor, RelayServerConfig config);
  ~RelayServer();

  // Bound addresses (with the ports the system chose for port 0).
  std::vector<asio::ip::tcp::endpoint> tcp_endpoints() const;
  std::optional<asio::ip::udp::endpoint> dns_endpoint() const;
  std::optional<asio::ip::udp::endpoint> probe_endpoint() const;
  RelayStats stats() const;
  // Serves a client over a channel established elsewhere (another transport,
  // tests, fuzzing), as if it had connected from `remote`: the challenge and
  // everything after it, under the same limits.
  void adopt(std::unique_ptr<net::relay::RelayChannel> channel, const asio::ip::tcp::endpoint& remote);
  // Stops listening and drops every client. Idempotent.
  void stop();

 private:
  explicit RelayServer(std::shared_ptr<RelayServerImpl> impl);
  std::shared_ptr<RelayServerImpl> impl_;
};

}  // namespace tavorin::relay
