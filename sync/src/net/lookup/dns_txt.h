// The relay's DNS TXT responder: answers "<id label>.<origin> TXT" over UDP
// with the address record stored for that id.
//
// Only single-question standard queries are answered. A name under the origin
// whose first label is an id with a record gets that record (authoritative,
// TTL kRecordTtl); any other name under the origin gets NXDOMAIN; a name
// outside it REFUSED; a query we cannot read FORMERR, or nothing when not even
// its header is there.
//
// Over UDP, where the source address may be forged, an answer must not be a
// weapon: without EDNS it is at most 512 bytes and at most kMaxAmplification
// times the query, with EDNS at most what the query allows and kMaxEdnsAnswer;
// anything larger goes out truncated (TC set, no answer), and the asker comes
// back over TCP, which the responder serves too. Answers over UDP are also
// rate-limited per source (response_rate_limit.h).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/endpoint_id.h"
#include "net/error.h"

namespace tavorin::net {

constexpr uint32_t kRecordTtl = 30;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAny = 255;
constexpr uint16_t kTypeOpt = 41;
constexpr size_t kMaxPlainUdpAnswer = 512;
constexpr size_t kMaxEdnsAnswer = 1232;  // fits any path's MTU without fragments
constexpr size_t kMaxAmplification = 3;

struct DnsQuestion {
  uint16_t id = 0;
  bool recursion_desired = false;
  std::string name;  // lower case, labels joined by '.', no trailing dot
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  size_t end = 0;  // offset just after the question in the query
  // The UDP payload size an EDNS query announces (its OPT record), if any.
  std::optional<uint16_t> edns_size;
};

// Reads a query's header, question and EDNS OPT record; fails on anything
// else, and on compression pointers, which a question has no use for.
Result<DnsQuestion> parse_dns_query(std::span<const uint8_t> query);

// Finds the record text for an id, or nothing.
using RecordFinder = std::function<std::optional<std::string>(const EndpointId&)>;

enum class DnsTransport { Udp, Tcp };

// The answer to `query` for a server authoritative for `origin` (lower case,
// no trailing dot), truncated over UDP when it does not fit. Empty when the
// query deserves no answer.
std::vector<uint8_t> dns_answer(std::span<const uint8_t> query, std::string_view origin, const RecordFinder& find,
                                DnsTransport transport = DnsTransport::Udp);
// A truncated reply to a readable query: its header with TC set and its
// question, nothing more; empty for a query we cannot read.
std::vector<uint8_t> dns_truncated(std::span<const uint8_t> query);

// Serves dns_answer on a bound UDP socket until the socket is closed, within
// the rate limit per source.
asio::awaitable<void> serve_dns(asio::ip::udp::socket& socket, std::string origin, RecordFinder find);
// Serves DNS over TCP (two-byte length, message) on a listening socket until
// it is closed: at most kMaxTcpClients at once, each for at most
// kTcpIdleLimit between queries.
constexpr size_t kMaxTcpClients = 64;
constexpr std::chrono::seconds kTcpIdleLimit{10};
asio::awaitable<void> serve_dns_tcp(asio::ip::tcp::acceptor& acceptor, std::string origin, RecordFinder find);

}  // namespace tavorin::net
