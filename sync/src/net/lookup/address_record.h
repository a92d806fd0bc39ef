// AddressRecord: what a device publishes about where it can be reached: its
// id, its home relay's URL, the direct addresses it knows of (its interfaces'
// and those its relay observed it at from outside), the time it was made,
// and its Ed25519 signature over all of that. Relays store records and
// serve them as DNS TXT answers; a record counts only after its signature has
// been checked against the id it names.
//
// Text form (one TXT value; DNS splits it into strings of at most 255 bytes):
//   v=tav1 t=<microseconds since 1970> r=<relay url> a=<ip:port> ... o=<ip:port> ... s=<128 hex digits>
// "r" appears at most once, "a" (interface addresses) and "o" (observed:
// where the relay saw this device, its router's public side) any number of
// times, "s" last. The signature
// covers a context string, the 32 id bytes and the text before " s=".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoint_id.h"
#include "net/error.h"
#include "net/peer_address.h"

namespace tavorin::net {

// The longest record text accepted, well above what a device with a dozen
// addresses writes.
constexpr size_t kMaxRecordText = 2048;

// A record counts for this long after the time it carries; devices publish a
// fresh one well before (kRepublishAfter), so a record served later than this
// is a stale copy, kept or replayed by someone else.
constexpr std::chrono::minutes kRecordValidity{60};
constexpr std::chrono::minutes kRepublishAfter{20};
// How far ahead of the reader's clock a record's time may be.
constexpr std::chrono::minutes kRecordClockSkew{5};

struct AddressRecord {
  EndpointId id;
  std::optional<std::string> relay_url;
  std::vector<IpAddr> direct;
  std::vector<IpAddr> observed;
  uint64_t time_us = 0;
  std::array<uint8_t, 64> signature{};

  // Makes and signs a record. A relay URL with spaces or control characters,
  // or a text above kMaxRecordText, fails.
  static Result<AddressRecord> sign(const SecretKey& secret, std::optional<std::string> relay_url,
                                    std::vector<IpAddr> direct, uint64_t time_us,
                                    std::vector<IpAddr> observed = {});
  // Parses a record and checks its signature against `id` (the text does not
  // carry the id: it is the name the record was found under). Fails with a
  // text saying what is wrong, so a record signed by any other key fails.
  static Result<AddressRecord> verified(std::string_view text, const EndpointId& id);

  std::string to_text() const;
  // The relay, then the interface addresses, then the observed ones.
  PeerAddress to_peer_address() const;
  // Made no longer than kRecordValidity before `now_us`, and not more than
  // kRecordClockSkew after it.
  bool fresh_at(uint64_t now_us) const;
};

// The 52-character DNS label of an id: unpadded lower-case base-32 (a label
// holds at most 63 characters, so the 64 hex digits do not fit).
std::string dns_label(const EndpointId& id);

// Microseconds since 1970 by the system clock.
uint64_t record_time_now();

}  // namespace tavorin::net
