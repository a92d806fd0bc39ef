/*
 * Signs DNS messages with an HMAC-SHA256 TSIG record, reads such a record back and checks it.
 * Signing and verifying both build the HMAC's input through digest_input, so the two sides agree
 * byte for byte. tsig_sign computes the MAC over the untouched message and only then appends the
 * record and raises the header's count. tsig_verify undoes those steps on a copy, using the offset
 * and original id that parse_tsig_rdata found. Nothing is kept between calls: the caller holds on
 * to the MAC of its request and passes it in when the response comes.
 */
#include "relay/tsig.h"

#include <gnutls/crypto.h>
#include <sodium.h>

#include "net/lookup/dns_wire.h"

namespace tavorin::relay {
namespace {

// The TSIG variables covered by the MAC (RFC 8945 4.3.3): the record's
// name, class and TTL, then its RDATA without the MAC and original id.
net::Result<void> put_variables(std::vector<uint8_t>& out, const TsigKey& key, uint64_t time_signed, uint16_t fudge,
                                uint16_t error, std::span<const uint8_t> other) {
  // The order and widths of these fields are part of what is signed; a change here makes every MAC
  // disagree with the other side's.
  if (auto ok = net::dns::put_name(out, key.name); !ok) return ok;
  net::dns::put16(out, net::dns::kClassAny);
  net::dns::put32(out, 0);
  if (auto ok = net::dns::put_name(out, kHmacSha256); !ok) return ok;
  net::dns::put48(out, time_signed);
  net::dns::put16(out, fudge);
  net::dns::put16(out, error);
  net::dns::put16(out, static_cast<uint16_t>(other.size()));
  out.insert(out.end(), other.begin(), other.end());
  return {};
}

// Returns an empty vector when GnuTLS reports a failure, so callers must check the size before
// they use the result.
std::vector<uint8_t> hmac_sha256(const TsigKey& key, std::span<const uint8_t> data) {
  std::vector<uint8_t> mac(kHmacSha256Size);
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.secret.data(), key.secret.size(), data.data(), data.size(), mac.data()) !=
      0)
    return {};
  return mac;
}

// What the MAC covers: the request's MAC (responses only, with its length),
// the message as it was before the TSIG record went in, the variables.
net::Result<std::vector<uint8_t>> digest_input(std::span<const uint8_t> request_mac,
                                               std::span<const uint8_t> unsigned_message, const TsigKey& key,
                                               uint64_t time_signed, uint16_t fudge, uint16_t error,
                                               std::span<const uint8_t> other) {
  std::vector<uint8_t> input;
  // For a request nothing is put in front, not even a zero length. For a response to a request
  // signed here, the prefix is 2 + 32 = 34 bytes.
  if (!request_mac.empty()) {
    net::dns::put16(input, static_cast<uint16_t>(request_mac.size()));
    input.insert(input.end(), request_mac.begin(), request_mac.end());
  }
  input.insert(input.end(), unsigned_message.begin(), unsigned_message.end());
  if (auto ok = put_variables(input, key, time_signed, fudge, error, other); !ok) return ok.error();
  return input;
}

}  // namespace

// A code without a name here comes back as its decimal number, so 23 gives "23".
std::string tsig_error_name(uint16_t error) {
  switch (error) {
    case kTsigNoError: return "NOERROR";
    case kBadSig: return "BADSIG";
    case kBadKey: return "BADKEY";
    case kBadTime: return "BADTIME";
    case kBadTrunc: return "BADTRUNC";
    default: return std::to_string(error);
  }
}

net::Result<TsigRecord> parse_tsig_rdata(std::span<const uint8_t> m, size_t offset, size_t rdata, size_t length) {
  const size_t end = rdata + length;
  if (end > m.size()) return net::Error("a TSIG record that runs past the message");
  auto owner = net::dns::read_name(m, offset);
  if (!owner) return owner.error();
  // The view is cut at the record's end but still starts at the message's start, because
  // compression pointers in DNS names count from there. The algorithm name therefore cannot be
  // read from bytes after the record.
  const auto in_rdata = m.first(end);
  auto algorithm = net::dns::read_name(in_rdata, rdata);
  if (!algorithm) return net::Error("a TSIG record whose algorithm name runs past it");
  TsigRecord out;
  out.key_name = owner->name;
  out.algorithm = algorithm->name;
  out.offset = offset;
  size_t at = algorithm->end;
  // Ten bytes: six of time, two of fudge and two of MAC size. Each length is checked before the
  // fields it covers are read.
  if (at + 10 > end) return net::Error("a TSIG record too short for its time and MAC size");
  out.time_signed = net::dns::be48(m, at);
  out.fudge = net::dns::be16(m, at + 6);
  const size_t mac_size = net::dns::be16(m, at + 8);
  at += 10;
  // The six bytes after the MAC are the original id, the error and the size of the other data.
  // With a 32-byte MAC, at least 38 bytes must be left here.
  if (at + mac_size + 6 > end) return net::Error("a TSIG record too short for its MAC");
  out.mac.assign(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + mac_size));
  at += mac_size;
  out.original_id = net::dns::be16(m, at);
  out.error = net::dns::be16(m, at + 2);
  const size_t other_size = net::dns::be16(m, at + 4);
  at += 6;
  // Equality refuses leftover bytes as well as an overrun, so the fields account for the whole
  // RDATA.
  if (at + other_size != end) return net::Error("a TSIG record whose other data does not fill it");
  out.other.assign(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(end));
  return out;
}

net::Result<std::vector<uint8_t>> tsig_sign(std::vector<uint8_t>& message, const TsigKey& key, uint64_t now,
                                            std::span<const uint8_t> request_mac) {
  if (message.size() < net::dns::kHeaderSize) return net::Error("a DNS message shorter than its header");
  // This must come before anything is appended, since the MAC covers the message and its record
  // count as they were without the TSIG record.
  auto input = digest_input(request_mac, message, key, now, kTsigFudge, kTsigNoError, {});
  if (!input) return input.error();
  auto mac = hmac_sha256(key, *input);
  sodium_memzero(input->data(), input->size());
  if (mac.empty()) return net::Error("HMAC-SHA256 is not available");

  // The id is stored in the record as well, so the verifier can put it back if the header's id is
  // changed on the way.
  const uint16_t id = net::dns::be16(message, 0);
  std::vector<uint8_t> rdata;
  (void)net::dns::put_name(rdata, kHmacSha256);
  net::dns::put48(rdata, now);
  net::dns::put16(rdata, kTsigFudge);
  net::dns::put16(rdata, static_cast<uint16_t>(mac.size()));
  rdata.insert(rdata.end(), mac.begin(), mac.end());
  net::dns::put16(rdata, id);
  net::dns::put16(rdata, kTsigNoError);
  net::dns::put16(rdata, 0);
  // A key name that cannot be encoded has already failed in digest_input, before the message was
  // touched.
  if (auto ok = net::dns::put_name(message, key.name); !ok) return ok.error();
  net::dns::put16(message, net::dns::kTypeTsig);
  net::dns::put16(message, net::dns::kClassAny);
  net::dns::put32(message, 0);
  net::dns::put16(message, static_cast<uint16_t>(rdata.size()));
  message.insert(message.end(), rdata.begin(), rdata.end());
  // The count is a big-endian number in bytes 10 and 11, so 0 becomes 00 01.
  const uint16_t additional = static_cast<uint16_t>(net::dns::be16(message, 10) + 1);
  message[10] = static_cast<uint8_t>(additional >> 8);
  message[11] = static_cast<uint8_t>(additional);
  return mac;
}

net::Result<void> tsig_verify(std::span<const uint8_t> message, const TsigRecord& tsig, const TsigKey& key,
                              std::span<const uint8_t> request_mac, uint64_t now) {
  if (tsig.key_name != key.name) return net::Error("the response is signed with another key");
  if (tsig.algorithm != kHmacSha256) return net::Error("the response is signed with another algorithm");
  // Checked before the MAC size, because a response that reports an error may carry no MAC, and
  // the server's reason is the more useful message.
  if (tsig.error != kTsigNoError) return net::Error("the server refused our signature: " + tsig_error_name(tsig.error));
  if (tsig.mac.size() != kHmacSha256Size) return net::Error("the response's MAC is not a full HMAC-SHA256");
  // With at least a whole header in front of the record, the reads and writes of bytes 0 to 11
  // below stay inside the copy.
  if (tsig.offset < net::dns::kHeaderSize || tsig.offset > message.size())
    return net::Error("a TSIG record outside the message");
  // The message as the server signed it: without the TSIG record, its count
  // and with the id it had then.
  std::vector<uint8_t> before(message.begin(), message.begin() + static_cast<long>(tsig.offset));
  const uint16_t additional = net::dns::be16(before, 10);
  // Taking one from zero would wrap to 65535.
  if (additional == 0) return net::Error("a TSIG record not counted in the header");
  before[0] = static_cast<uint8_t>(tsig.original_id >> 8);
  before[1] = static_cast<uint8_t>(tsig.original_id);
  // Both bytes are rewritten because the subtraction can borrow: 01 00 becomes 00 ff.
  before[10] = static_cast<uint8_t>((additional - 1) >> 8);
  before[11] = static_cast<uint8_t>(additional - 1);
  // Time, fudge and error come from the record itself and go under the MAC, so the fudge used for
  // the time check below is one the key holder signed.
  auto input = digest_input(request_mac, before, key, tsig.time_signed, tsig.fudge, tsig.error, tsig.other);
  if (!input) return input.error();
  const auto expected = hmac_sha256(key, *input);
  // The size is compared first because a failed HMAC gives an empty vector, and comparing zero
  // bytes would count as a match. sodium_memcmp takes the same time wherever the bytes differ.
  if (expected.size() != tsig.mac.size() || sodium_memcmp(expected.data(), tsig.mac.data(), expected.size()) != 0)
    return net::Error("the response's TSIG signature does not verify");
  // The smaller is taken from the larger since both are unsigned: signed at 1000 and read at 900
  // gives 100, not a huge wrapped number.
  const uint64_t skew = now > tsig.time_signed ? now - tsig.time_signed : tsig.time_signed - now;
  if (skew > tsig.fudge) return net::Error("the response is signed at a time outside its fudge");
  return {};
}

}  // namespace tavorin::relay
