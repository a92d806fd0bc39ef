// tavorin-relay: relays datagrams between endpoints of the peer network,
// answers DNS TXT queries for their address records and, when told, publishes
// those records to an authoritative DNS server by DNS UPDATE.
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/signal_set.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/peer_address.h"
#include "port/open_file_limit.h"
#include "relay/dns_publisher.h"
#include "relay/log_line.h"
#include "relay/metrics_http.h"
#include "relay/metrics_text.h"
#include "relay/relay_server.h"

namespace {

constexpr const char* kHelp = R"(usage: tavorin-relay [options]

Relays datagrams between authenticated endpoint clients and serves their
signed address records as DNS TXT answers; with --dns-update it also keeps
them in a zone of an authoritative DNS server.

options:
  --listen ADDR:PORT   TCP address to accept clients on; may be repeated
                       (default 0.0.0.0:443; [::]:443 style for IPv6)
  --cert FILE          PEM certificate chain for TLS
  --key FILE           PEM private key for TLS
  --plain              plain TCP instead of TLS; only for loopback addresses
  --url URL            a URL clients dial this relay by (tls://HOST:PORT);
                       may be repeated; needed with TLS, where a client's
                       login counts only at the relay its proof names
                       (default for --plain: tcp://ADDR:PORT of each listen
                       address)
  --dns-origin NAME    zone of the address records (default relay.invalid)
  --dns-port PORT      answer DNS over UDP and TCP on this port of the first
                       listen address (0: any free port); without it, no DNS
  --probe-port PORT    answer mapping probes over UDP on this port of the
                       first listen address (0: any free port), so clients
                       learn the address their router shows for their QUIC
                       socket; without it, clients learn only their TCP source
  --queue-bytes N      outgoing queue bound per client (default 1048576)
  --dns-update ADDR:PORT
                       also publish the records to this authoritative DNS
                       server by DNS UPDATE over TCP, signed with TSIG, so
                       several relays share one zone; needs the next two
  --dns-update-zone ZONE
                       the zone the server holds the records in (the records
                       are named <id>.<--dns-origin>, which defaults to ZONE
                       with --dns-update)
  --tsig-key-file FILE the TSIG key (hmac-sha256) in the server's own form:
                       key "NAME" { algorithm hmac-sha256; secret "BASE64"; };
                       keep it readable by the relay alone
  --no-visitors        refuse devices whose home is another relay when they
                       log in to reach a device at home here
  --metrics ADDR:PORT  serve the relay's counters for Prometheus over HTTP at
                       http://ADDR:PORT/metrics; a bare PORT means 127.0.0.1
  --help               this text

The soft limit on open files is raised to the hard one at start; new
connections are refused at once when few descriptors are left.

On start it prints one line per bound socket to standard output:
  tcp ADDR:PORT
  dns ADDR:PORT
  probe ADDR:PORT
  metrics ADDR:PORT
and logs connections, refusals and drops to standard error, one line per
event: an event word, then key=value fields.
)";

// Reads the whole of `text` as an unsigned decimal number. from_chars takes no sign or leading
// space and reports a value past 64 bits as an error; the pointer check refuses trailing
// characters. `out` counts only when this returns true: "80x" fails, yet has already set it to 80.
bool parse_number(std::string_view text, uint64_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

// Every client holds a descriptor: the relay takes all the file limit
// allows, and keeps kReserve of them for listening, DNS (over TCP too) and
// its own files.
void apply_file_limit(tavorin::relay::RelayServerConfig& config) {
  constexpr size_t kReserve = 128;
  auto limit = tavorin::port::raise_open_file_limit();
  size_t wanted = config.max_clients + config.max_pending;
  // Without a known limit, max_connections keeps the value the config came with.
  if (!limit) return;
  // A limit of 1024 leaves 896. One of 100 gives 1, where the bare subtraction would wrap round to
  // a huge unsigned number.
  size_t room = *limit > kReserve ? *limit - kReserve : 1;
  config.max_connections = std::min(wanted, room);
  if (config.max_connections < wanted)
    std::cerr << "tavorin-relay: the file limit (" << *limit << ") allows " << config.max_connections
              << " connections" << std::endl;
}

// ADDR:PORT, or a bare PORT on the loopback address.
std::optional<asio::ip::tcp::endpoint> parse_metrics_address(std::string_view text) {
  uint64_t port;
  if (parse_number(text, port)) {
    if (port > 65535) return std::nullopt;
    return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
  }
  auto ip = tavorin::net::parse_ip_addr(text);
  if (!ip) return std::nullopt;
  return asio::ip::tcp::endpoint(ip->address(), ip->port());
}

// The flags of publishing by DNS UPDATE, all or none.
struct DnsUpdateFlags {
  std::optional<asio::ip::tcp::endpoint> server;
  std::string zone;
  std::string key_file;
  // Tells a --dns-origin on the command line from the config's own default, which the name alone
  // could not show.
  bool origin_given = false;
};

int fail(const std::string& text);

// The publisher the flags describe, or nothing; main fails on an error text.
tavorin::net::Result<std::shared_ptr<tavorin::relay::DnsPublisher>> start_publisher(
    asio::any_io_executor executor, const DnsUpdateFlags& flags, const std::string& origin,
    const std::function<void(std::string_view)>& log) {
  // No flag at all is a success with a null pointer: publishing is off, and users of the result
  // must test for null.
  if (!flags.server && flags.zone.empty() && flags.key_file.empty()) return std::shared_ptr<tavorin::relay::DnsPublisher>();
  // Reached with at least one flag given, so a missing one is an error; a zone alone, for
  // instance, stops the start.
  if (!flags.server || flags.zone.empty() || flags.key_file.empty())
    return tavorin::net::Error("--dns-update, --dns-update-zone and --tsig-key-file go together");
  auto key = tavorin::relay::load_tsig_key_file(flags.key_file);
  if (!key) return key.error();
  // A key file open to others is logged but does not stop the start. The warning's text becomes
  // the mode field.
  if (key->warning)
    log(tavorin::relay::LogLine("tsig_key_readable")
            .field("file", flags.key_file)
            .field("mode", *key->warning)
            .field("detail", "others can read or change the key; chmod 600 it")
            .text());
  tavorin::relay::DnsPublisherConfig config;
  config.server = *flags.server;
  config.zone = flags.zone;
  // main makes the same choice for the relay's own responder after this returns. Keep the two
  // alike, or records would be published under one name and answered under another.
  config.origin = flags.origin_given ? origin : flags.zone;
  config.key = std::move(key->key);
  config.log = log;
  auto started = tavorin::relay::DnsPublisher::start(executor, std::move(config));
  if (!started) return started.error();
  return *started;
}

// Returns the exit status for a failed start, so that main can write `return fail(...)` in one
// step.
int fail(const std::string& text) {
  std::cerr << "tavorin-relay: " << text << "\n";
  return 2;
}

}  // namespace

// Reads all flags first, then starts the publisher, the relay and the metrics server in that
// order: the relay's config takes the publisher as its record listener, and the metrics body reads
// both. They share one io_context, which runs only after everything has started and until SIGINT
// or SIGTERM arrives.
int main(int argc, char** argv) {
  tavorin::relay::RelayServerConfig config;
  // Kept apart from the config until the flags are read, because the address that goes with it is
  // that of the first --listen, which may come later.
  std::optional<uint16_t> dns_port;
  std::optional<asio::ip::tcp::endpoint> metrics_at;
  DnsUpdateFlags dns_update;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Takes the argument after the option and moves `i` on to it, so the loop does not read it as
    // an option itself. Whatever follows is taken, even if it starts with dashes; nothing is
    // returned at the end of the list.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      return 0;
    } else if (arg == "--plain") {
      config.plain_tcp = true;
    } else if (arg == "--no-visitors") {
      config.accept_visitors = false;
    } else if (arg == "--listen" || arg == "--cert" || arg == "--key" || arg == "--dns-origin" ||
               arg == "--dns-port" || arg == "--probe-port" || arg == "--queue-bytes" || arg == "--url" || arg == "--metrics" ||
               arg == "--dns-update" || arg == "--dns-update-zone" || arg == "--tsig-key-file") {
      auto v = value();
      if (!v) return fail(std::string(arg) + " needs a value");
      if (arg == "--listen") {
        auto ip = tavorin::net::parse_ip_addr(*v);
        if (!ip) return fail("not an ADDR:PORT: " + std::string(*v));
        // Each --listen adds an address. Their order matters, as the DNS port is bound on the
        // first.
        config.listen.emplace_back(ip->address(), ip->port());
      } else if (arg == "--cert") {
        config.cert_file = *v;
      } else if (arg == "--key") {
        config.key_file = *v;
      } else if (arg == "--dns-origin") {
        config.dns_origin = *v;
        dns_update.origin_given = true;
      } else if (arg == "--dns-update") {
        auto ip = tavorin::net::parse_ip_addr(*v);
        if (!ip) return fail("not an ADDR:PORT: " + std::string(*v));
        dns_update.server = asio::ip::tcp::endpoint(ip->address(), ip->port());
      } else if (arg == "--dns-update-zone") {
        dns_update.zone = *v;
      } else if (arg == "--tsig-key-file") {
        dns_update.key_file = *v;
      } else if (arg == "--metrics") {
        metrics_at = parse_metrics_address(*v);
        if (!metrics_at) return fail("not an ADDR:PORT or PORT: " + std::string(*v));
      } else if (arg == "--url") {
        config.urls.emplace_back(*v);
      } else {
        // Three options get here: the two ports and --queue-bytes. Only the ports are held to
        // 65535; 0 passes and asks for any free port.
        uint64_t n;
        if (!parse_number(*v, n)) return fail("not a number: " + std::string(*v));
        if (arg == "--dns-port" || arg == "--probe-port") {
          if (n > 65535) return fail("not a port: " + std::string(*v));
          (arg == "--dns-port" ? dns_port : config.probe_port) = static_cast<uint16_t>(n);
        } else {
          config.client_queue_bytes = n;
        }
      }
    } else {
      return fail("unknown option " + std::string(arg) + " (see --help)");
    }
  }
  // Filled in only now, so that a given --listen replaces the default instead of adding to it. It
  // also ensures that front() below has an element to return.
  if (config.listen.empty()) config.listen.emplace_back(asio::ip::address_v4::any(), 443);
  // Clients dial a TLS relay by its host name, which a relay cannot know.
  if (!config.plain_tcp && config.urls.empty()) return fail("a TLS relay needs --url, the URL its clients dial");
  if (dns_port) config.dns_listen = asio::ip::udp::endpoint(config.listen.front().address(), *dns_port);
  // Event lines go out bare: journald names the unit, and shippers split the
  // fields.
  config.log = [](std::string_view line) { std::cerr << line << std::endl; };
  // Has to come before the config is moved into the server, and raises the limit before any socket
  // is opened.
  apply_file_limit(config);

  // Declared ahead of the publisher, server, metrics and signal set, so it is destroyed after
  // them; they all work on its executor.
  asio::io_context io;
  // With publishing, the records' names are the zone's unless told otherwise,
  // and the relay's own responder (if any) answers for the same names.
  auto publisher = start_publisher(io.get_executor(), dns_update, config.dns_origin, config.log);
  if (!publisher) return fail(publisher.error().message());
  // Has to be set before the server takes the config. With --dns-update-zone example.test and no
  // --dns-origin, both publisher and responder use example.test.
  if (*publisher && !dns_update.origin_given) config.dns_origin = dns_update.zone;
  config.record_listener = *publisher;
  // The config is moved from here; nothing below may read it.
  auto server = tavorin::relay::RelayServer::start(io.get_executor(), std::move(config));
  if (!server) return fail(server.error().message());
  // The endpoints are asked of the server rather than taken from the flags, since a port given as
  // 0 is known only once bound. The TCP ones are repacked as UDP endpoints just for printing.
  for (const auto& ep : (*server)->tcp_endpoints())
    std::cout << "tcp " << tavorin::net::ip_addr_text(asio::ip::udp::endpoint(ep.address(), ep.port())) << "\n";
  if (auto dns = (*server)->dns_endpoint()) std::cout << "dns " << tavorin::net::ip_addr_text(*dns) << "\n";
  if (auto probe = (*server)->probe_endpoint()) std::cout << "probe " << tavorin::net::ip_addr_text(*probe) << "\n";
  // Stays null without --metrics, which the signal handler checks. Being declared after the
  // server, it is destroyed before it.
  std::unique_ptr<tavorin::relay::MetricsServer> metrics;
  if (metrics_at) {
    tavorin::relay::MetricsServerConfig metrics_config;
    metrics_config.listen = *metrics_at;
    metrics_config.content_type = tavorin::relay::kMetricsContentType;
    // Holds a bare pointer to the relay, which works because the metrics server goes first at the
    // end of main. The publisher is held by a shared pointer of its own; if it is null,
    // dns_updates stays as the relay's stats left it.
    metrics_config.body = [relay = server->get(), publisher = *publisher] {
      auto stats = relay->stats();
      if (publisher) stats.dns_updates = publisher->stats();
      return tavorin::relay::metrics_text(stats);
    };
    auto started = tavorin::relay::MetricsServer::start(io.get_executor(), std::move(metrics_config));
    if (!started) return fail(started.error().message());
    metrics = std::move(*started);
    const auto at = metrics->endpoint();
    std::cout << "metrics " << tavorin::net::ip_addr_text(asio::ip::udp::endpoint(at.address(), at.port())) << "\n";
  }
  // Standard output to a pipe or file is buffered, and run() below blocks. Without the flush, a
  // program waiting for the bound ports would see nothing.
  std::cout.flush();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Waits once, so the first signal starts the shutdown. The captured references stay valid
  // because the handler runs inside io.run(), while main's locals still exist.
  signals.async_wait([&](std::error_code, int) {
    (*server)->stop();
    if (*publisher) (*publisher)->stop();
    if (metrics) metrics->stop();
    // Makes run() return even if handlers are still pending, which waiting for connections to
    // drain would not ensure.
    io.stop();
  });
  io.run();
  return 0;
}
