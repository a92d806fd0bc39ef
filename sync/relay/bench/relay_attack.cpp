// tavorin-relay-attack: a stranger with fresh keys against a running relay on
// loopback, for sync/bench/relay_attack.sh.
//   clients PORT N           logs in N clients, each with its own key, holds
//                            them, and prints how many the relay admitted
//   pings PORT SECONDS SIZE  logs in and sends Pings of SIZE bytes for
//                            SECONDS without reading a byte
//   dns PORT DNS_PORT ORIGIN publishes records of 3 and of 60 addresses and
//                            asks for each without and with EDNS, printing
//                            each answer's size against its query's
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/lookup/address_record.h"
#include "net/lookup/dns_txt.h"
#include "net/relay/relay_protocol.h"
#include "port/open_file_limit.h"
#include "port/random_bytes.h"
#include "relay/tests/raw_relay_client.h"

using namespace tavorin;
using relay::testing::RawClient;
using net::relay::FrameType;

namespace {

net::SecretKey fresh_key() {
  net::SecretKey key;
  port::fill_random(key);
  return key;
}

std::string url_of(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

int clients(uint16_t port, size_t count) {
  port::raise_open_file_limit();
  std::vector<std::unique_ptr<RawClient>> held;
  size_t admitted = 0, refused = 0;
  auto io = std::make_shared<asio::io_context>();
  for (size_t i = 0; i < count; ++i) {
    try {
      auto client = std::make_unique<RawClient>(port, nullptr, io);
      if (client->login(fresh_key(), url_of(port))) {
        ++admitted;
        held.push_back(std::move(client));
      } else {
        ++refused;
      }
    } catch (const std::exception&) {
      ++refused;  // closed at once, or no descriptor left here
    }
  }
  std::printf("admitted %zu of %zu clients (%zu refused)\n", admitted, count, refused);
  return 0;
}

int pings(uint16_t port, double seconds, size_t size) {
  RawClient client(port);
  client.socket.set_option(asio::socket_base::receive_buffer_size(4096));
  if (!client.login(fresh_key(), url_of(port))) return 1;
  const auto frame = net::relay::encode_frame(FrameType::Ping, std::vector<uint8_t>(size, 7));
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  size_t sent = 0;
  bool dropped = false;
  client.socket.non_blocking(true);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    size_t n = client.socket.write_some(asio::buffer(frame), ec);
    if (ec == asio::error::would_block) continue;
    if (ec || n < frame.size()) {
      if (ec) {
        dropped = true;
        break;
      }
      // The rest of a frame cut short by a full buffer.
      client.socket.non_blocking(false);
      asio::write(client.socket, asio::buffer(frame.data() + n, frame.size() - n), ec);
      client.socket.non_blocking(true);
      if (ec) {
        dropped = true;
        break;
      }
    }
    ++sent;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sent %zu Pings of %zu bytes (%.1f MiB) without reading; %s after %.1f s\n", sent, size,
              static_cast<double>(sent * frame.size()) / (1 << 20),
              dropped ? "the relay dropped the client" : "still connected", elapsed);
  return 0;
}

std::vector<uint8_t> txt_query(const std::string& name, bool edns) {
  std::vector<uint8_t> q{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, static_cast<uint8_t>(edns ? 1 : 0)};
  for (size_t at = 0; at <= name.size();) {
    size_t end = std::min(name.find('.', at), name.size());
    q.push_back(static_cast<uint8_t>(end - at));
    q.insert(q.end(), name.begin() + static_cast<long>(at), name.begin() + static_cast<long>(end));
    at = end + 1;
  }
  q.insert(q.end(), {0, 0, net::kTypeTxt, 0, 1});
  if (edns) q.insert(q.end(), {0, 0, 41, 0x10, 0x00, 0, 0, 0, 0, 0, 0});
  return q;
}

// Publishes a record of `addresses` addresses for a fresh key; its text and id.
std::pair<std::string, net::EndpointId> publish(uint16_t port, int addresses) {
  const auto key = fresh_key();
  RawClient client(port);
  if (!client.login(key, url_of(port))) return {};
  std::vector<net::IpAddr> direct;
  for (int i = 0; i < addresses; ++i)
    direct.push_back(*net::parse_ip_addr("[2001:db8::" + std::to_string(i + 1) + "]:4433"));
  auto record = net::AddressRecord::sign(key, url_of(port), direct, net::record_time_now()).value();
  client.write(net::relay::text_frame(FrameType::Publish, record.to_text()));
  client.write(net::relay::encode_frame(FrameType::Ping, std::vector<uint8_t>(8, 0)));
  client.read();  // the Pong: the record is stored
  return {record.to_text(), net::EndpointId::of_secret(key)};
}

int dns(uint16_t port, uint16_t dns_port, const std::string& origin) {
  asio::io_context io;
  int source = 1;
  for (int addresses : {3, 60}) {
    auto [text, id] = publish(port, addresses);
    if (text.empty()) return 1;
    const std::string name = net::dns_label(id) + "." + origin;
    for (bool edns : {false, true}) {
      // A fresh source network each, as a spoofing attacker would use.
      asio::ip::udp::socket s(io, {asio::ip::make_address("127.0." + std::to_string(100 + source++) + ".1"), 0});
      const auto query = txt_query(name, edns);
      s.send_to(asio::buffer(query), {asio::ip::address_v4::loopback(), dns_port});
      std::array<uint8_t, 4096> answer;
      asio::ip::udp::endpoint from;
      const size_t n = s.receive_from(asio::buffer(answer), from);
      std::printf("DNS, a record of %zu bytes, %s: a %zu-byte query drew %zu bytes%s: factor %.2f\n", text.size(),
                  edns ? "with EDNS (4096)" : "without EDNS", query.size(), n, (answer[2] & 0x02) ? " (truncated)" : "",
                  static_cast<double>(n) / static_cast<double>(query.size()));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "clients") == 0) return clients(std::atoi(argv[2]), std::atol(argv[3]));
  if (argc >= 5 && std::strcmp(argv[1], "pings") == 0)
    return pings(std::atoi(argv[2]), std::atof(argv[3]), std::atol(argv[4]));
  if (argc >= 5 && std::strcmp(argv[1], "dns") == 0) return dns(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  std::fprintf(stderr,
               "usage: tavorin-relay-attack clients PORT N | pings PORT SECONDS SIZE | dns PORT DNS_PORT ORIGIN\n");
  return 2;
}
