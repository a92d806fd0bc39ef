// DNS UPDATE messages (RFC 2136) that keep one TXT RRset in a zone, and the
// reader of the server's responses to them.
//
// A record goes into the zone as TXT of its owner name, its text split into
// strings of at most 255 bytes, the way the relay's own responder serves it.
// Replacing deletes the owner's whole TXT RRset and adds the one record in the
// same message, which the server applies atomically. Removing deletes only
// the records named (class NONE), so a relay removing what it published
// cannot remove what another relay published for the same device since.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/error.h"
#include "relay/tsig.h"

namespace tavorin::relay {

constexpr uint32_t kPublishedTtl = 30;  // as the relay's own responder answers

struct TxtUpdate {
  std::string zone;  // the zone's apex
  std::string name;  // the owner, in the zone (names compare without case)
  // Set: the owner's TXT RRset becomes exactly this record.
  std::optional<std::string> replace_with;
  // Otherwise: these records are deleted, others of the owner stay.
  std::vector<std::string> remove;
};

// The unsigned UPDATE message. Fails for a name outside the zone, names that
// do not encode, and texts over 65,535 bytes of RDATA.
net::Result<std::vector<uint8_t>> encode_update(uint16_t id, const TxtUpdate& update);

// A server's response, as far as the publisher reads it.
struct DnsResponse {
  uint16_t id = 0;
  uint8_t opcode = 0;
  uint8_t rcode = 0;  // header RCODE (4 bits; no EDNS extension expected)
  std::optional<TsigRecord> tsig;  // the last additional record, if TSIG
};

// Reads a response's header and walks every section; fails on a query, a
// message cut short, trailing bytes, or a TSIG record that is not last.
net::Result<DnsResponse> parse_response(std::span<const uint8_t> message);

// "NOERROR", "REFUSED", ... for an RCODE.
std::string rcode_name(uint8_t rcode);

}  // namespace tavorin::relay
