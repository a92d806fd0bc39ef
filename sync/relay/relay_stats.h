// RelayStats: what a running relay counts, read by tests and served to
// operators as metrics (metrics_text.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavorin::relay {

// Why a datagram addressed to another client did not go out.
enum class DropReason : size_t { NoRecipient, QueueFull, Count };
// Why a connection was closed before its client was admitted.
enum class RefusalReason : size_t {
  ConnectionLimit,  // the relay holds all the connections it may
  SourceLimit,      // too many from that source still authenticating
  Timeout,          // no proof of its key in time
  Displaced,        // dropped for newer connections still authenticating
  Handshake,        // TLS handshake failed
  BadFrame,         // not a well-formed answer to the challenge
  BadSignature,     // the proof does not match the key (or this relay)
  Full,             // at the client limit
  NoVisitors,       // a visit to a relay that takes none
  Count
};

// How a DNS UPDATE the relay sent to the zone's server ended (dns_publisher.h).
enum class UpdateResult : size_t {
  Success,      // NOERROR in a response whose signature verified
  Refused,      // another RCODE in a response whose signature verified
  BadTsig,      // the server refused our signature, or its response's failed
  Timeout,      // no whole response in time
  Unreachable,  // no connection, or it broke
  Malformed,    // a response we cannot read, or one to another message
  Count
};

std::string_view reason_name(DropReason reason);
std::string_view reason_name(RefusalReason reason);
std::string_view result_name(UpdateResult result);

struct DnsUpdateStats {
  std::array<uint64_t, size_t(UpdateResult::Count)> sent_by{};  // updates sent, by result
  uint64_t pending = 0;  // names waiting for an update
  uint64_t dropped = 0;  // changes not queued: the queue was full
};

struct RelayStats {
  uint64_t clients = 0;
  uint64_t pending = 0;       // connections still authenticating
  uint64_t connections = 0;   // every TCP connection held
  uint64_t records = 0;
  uint64_t queued_bytes = 0;  // waiting in clients' outgoing queues
  uint64_t forwarded_datagrams = 0;
  uint64_t forwarded_bytes = 0;
  uint64_t dropped_datagrams = 0;  // sum of dropped_by
  uint64_t refused = 0;            // sum of refused_by
  std::array<uint64_t, size_t(DropReason::Count)> dropped_by{};
  std::array<uint64_t, size_t(RefusalReason::Count)> refused_by{};
  // DNS questions for an id in the relay's zone, by whether a record was held.
  uint64_t dns_found = 0;
  uint64_t dns_not_found = 0;
  // Publishing to a DNS server by DNS UPDATE, when the relay does.
  std::optional<DnsUpdateStats> dns_updates;
};

}  // namespace tavorin::relay
