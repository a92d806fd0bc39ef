// TSIG (transaction signatures, HMAC-SHA256) for the messages the relay
// exchanges with an authoritative DNS server: signing a request, and
// verifying the server's response to it, which is signed over the request's
// MAC, the response and the response's TSIG variables.
//
// Times are seconds since 1970 and passed in, so tests can fix them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/error.h"
#include "relay/tsig_key.h"

namespace tavorin::relay {

constexpr std::string_view kHmacSha256 = "hmac-sha256";
constexpr uint16_t kTsigFudge = 300;  // seconds either side of the signer's clock
constexpr size_t kHmacSha256Size = 32;

// TSIG error codes, in the record's error field.
enum TsigError : uint16_t { kTsigNoError = 0, kBadSig = 16, kBadKey = 17, kBadTime = 18, kBadTrunc = 22 };
std::string tsig_error_name(uint16_t error);

// A TSIG record as it stands in a message.
struct TsigRecord {
  std::string key_name;   // canonical
  std::string algorithm;  // canonical
  uint64_t time_signed = 0;
  uint16_t fudge = 0;
  std::vector<uint8_t> mac;
  uint16_t original_id = 0;
  uint16_t error = 0;
  std::vector<uint8_t> other;
  size_t offset = 0;  // where the record starts in the message
};

// Reads the TSIG record starting at `offset`, whose RDATA is
// `rdata`..`rdata + rdata_length` of `message`.
net::Result<TsigRecord> parse_tsig_rdata(std::span<const uint8_t> message, size_t offset, size_t rdata,
                                         size_t rdata_length);

// Appends a TSIG record to `message` (a whole DNS message without one) and
// counts it in the header; returns the MAC, which the response's is
// computed over. `request_mac` empty for a request; a response signer passes
// the request's MAC.
net::Result<std::vector<uint8_t>> tsig_sign(std::vector<uint8_t>& message, const TsigKey& key, uint64_t now,
                                            std::span<const uint8_t> request_mac = {});

// Checks the response `message` carrying `tsig` (its last record) against
// `key`, the MAC of the request it answers and the clock `now`. Fails when
// the key or algorithm differ, the server reports a TSIG error (its response
// is then unsigned), the MAC is not the full HMAC-SHA256 or does not match, or
// the time is outside the fudge.
net::Result<void> tsig_verify(std::span<const uint8_t> message, const TsigRecord& tsig, const TsigKey& key,
                              std::span<const uint8_t> request_mac, uint64_t now);

}  // namespace tavorin::relay
