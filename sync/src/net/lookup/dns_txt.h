// The relay's DNS TXT responder: answers "<id label>.<origin> TXT" over UDP
// with the address record stored for that id.
//
// Only single-question standard queries are answered. A name under the origin
// whose first label is an id with a record gets that record (authoritative,
// TTL kRecordTtl); any other name under the origin gets NXDOMAIN; a name
// outside it REFUSED; a query we cannot read FORMERR, or nothing when not even
// its header is there. Answers are not truncated to 512 bytes (records are
// short and the look-up side accepts up to 4 KiB).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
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

struct DnsQuestion {
  uint16_t id = 0;
  bool recursion_desired = false;
  std::string name;  // lower case, labels joined by '.', no trailing dot
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  size_t end = 0;  // offset just after the question in the query
};

// Reads a query's header and question; fails on anything else, and on
// compression pointers, which a question has no use for.
Result<DnsQuestion> parse_dns_query(std::span<const uint8_t> query);

// Finds the record text for an id, or nothing.
using RecordFinder = std::function<std::optional<std::string>(const EndpointId&)>;

// The answer to `query` for a server authoritative for `origin` (lower case,
// no trailing dot). Empty when the query deserves no answer.
std::vector<uint8_t> dns_answer(std::span<const uint8_t> query, std::string_view origin, const RecordFinder& find);

// Serves dns_answer on a bound UDP socket until the socket is closed.
asio::awaitable<void> serve_dns(asio::ip::udp::socket& socket, std::string origin, RecordFinder find);

}  // namespace tavorin::net
