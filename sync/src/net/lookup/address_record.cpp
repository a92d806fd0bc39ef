/*
 * Writes, signs, parses and checks the text records by which devices publish their addresses.
 * body_text() and signed_bytes() fix the exact bytes a signature covers: sign() builds them from
 * the fields, while verified() takes the body as received, so a different field order still
 * verifies. to_text() builds the body again from the fields, so changing one after sign() breaks
 * the signature. verified() does not look at age; callers ask fresh_at() for that.
 */
#include "net/lookup/address_record.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <charconv>

namespace tavorin::net {
namespace {

constexpr std::string_view kRecordContext = "tavorin address record v1";
constexpr std::string_view kPrefix = "v=tav1";

// The id is not in the text but is signed with it, so a record moved under another id fails. The
// context and zero byte keep the signature from matching a message made for another use of the
// key.
std::vector<uint8_t> signed_bytes(const EndpointId& id, std::string_view body) {
  std::vector<uint8_t> out(kRecordContext.begin(), kRecordContext.end());
  out.push_back(0);
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool clean_url(std::string_view url) {
  if (url.empty()) return false;
  // Fields are split at spaces, so a space in a URL would start a new field. unsigned char
  // matters: where char is signed, bytes from 0x80 up would be negative and fail the test.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

std::string body_text(const AddressRecord& r) {
  std::string out(kPrefix);
  out += " t=" + std::to_string(r.time_us);
  if (r.relay_url) out += " r=" + *r.relay_url;
  for (const auto& a : r.direct) out += " a=" + ip_addr_text(a);
  for (const auto& o : r.observed) out += " o=" + ip_addr_text(o);
  return out;
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool unhex(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

Error bad(std::string_view what) { return Error("an address record " + std::string(what)); }

}  // namespace

Result<AddressRecord> AddressRecord::sign(const SecretKey& secret, std::optional<std::string> relay_url,
                                          std::vector<IpAddr> direct, uint64_t time_us,
                                          std::vector<IpAddr> observed) {
  if (sodium_init() < 0) return Error("no random source for signing");
  if (relay_url && !clean_url(*relay_url)) return Error("a relay URL with spaces or control characters");
  AddressRecord r;
  r.id = EndpointId::of_secret(secret);
  r.relay_url = std::move(relay_url);
  r.direct = std::move(direct);
  r.observed = std::move(observed);
  r.time_us = time_us;
  const std::string body = body_text(r);
  // The 3 is for " s=" and the 128 for the signature's 64 bytes in hex, so a text that passes here
  // also passes the length test in verified().
  if (body.size() + 3 + 128 > kMaxRecordText) return Error("an address record too long to publish");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, secret.data());
  const auto message = signed_bytes(r.id, body);
  crypto_sign_detached(r.signature.data(), nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return r;
}

std::string AddressRecord::to_text() const { return body_text(*this) + " s=" + hex(signature); }

Result<AddressRecord> AddressRecord::verified(std::string_view text, const EndpointId& id) {
  if (text.size() > kMaxRecordText) return bad("too long");
  // The last " s=" is taken. An earlier one lands in the body, where 's' is an unknown field.
  const size_t sig_at = text.rfind(" s=");
  if (sig_at == std::string_view::npos) return bad("without a signature");
  const std::string_view body = text.substr(0, sig_at);
  AddressRecord r;
  if (!unhex(text.substr(sig_at + 3), r.signature)) return bad("with a malformed signature");

  // Fields, space-separated; the first must be the version.
  bool first = true, have_time = false;
  size_t at = 0;
  // With <=, a trailing space yields an empty field, which is then refused as malformed. At the
  // last field `end` is body.size(), so `at` goes one past it and the loop ends.
  while (at <= body.size()) {
    size_t end = body.find(' ', at);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view field = body.substr(at, end - at);
    at = end + 1;
    if (first) {
      if (field != kPrefix) return bad("of an unknown version");
      first = false;
      continue;
    }
    if (field.size() < 2 || field[1] != '=') return bad("with a malformed field");
    const std::string_view value = field.substr(2);
    switch (field[0]) {
      case 't': {
        if (have_time) return bad("with two times");
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), r.time_us);
        // from_chars stops at the first non-digit, so p must reach the end: "12x" fails, as does a
        // number too big for 64 bits.
        if (ec != std::errc() || p != value.data() + value.size() || value.empty()) return bad("with a malformed time");
        have_time = true;
        break;
      }
      case 'r':
        if (r.relay_url) return bad("with two relays");
        if (!clean_url(value)) return bad("with a malformed relay URL");
        r.relay_url = std::string(value);
        break;
      case 'a': {
        auto ip = parse_ip_addr(value);
        if (!ip) return bad("with a malformed address");
        r.direct.push_back(*ip);
        break;
      }
      case 'o': {
        auto ip = parse_ip_addr(value);
        if (!ip) return bad("with a malformed observed address");
        r.observed.push_back(*ip);
        break;
      }
      default:
        return bad("with an unknown field");
    }
  }
  if (!have_time) return bad("without a time");
  r.id = id;
  // The fields parsed so far are unproven; r is returned only past this check.
  const auto message = signed_bytes(r.id, body);
  if (crypto_sign_verify_detached(r.signature.data(), message.data(), message.size(), r.id.bytes().data()) != 0)
    return bad("whose signature does not verify");
  return r;
}

bool AddressRecord::fresh_at(uint64_t now_us) const {
  using std::chrono::microseconds;
  const auto validity = static_cast<uint64_t>(std::chrono::duration_cast<microseconds>(kRecordValidity).count());
  const auto skew = static_cast<uint64_t>(std::chrono::duration_cast<microseconds>(kRecordClockSkew).count());
  // The times are unsigned, so now_us < validity keeps the subtraction from wrapping on a clock
  // just past 1970. With now at 100 minutes, times from 40 to 105 minutes pass, both ends
  // included.
  return time_us <= now_us + skew && (now_us < validity || time_us >= now_us - validity);
}

PeerAddress AddressRecord::to_peer_address() const {
  std::vector<TransportAddr> addrs;
  if (relay_url) addrs.emplace_back(RelayUrl{*relay_url});
  for (const auto& a : direct) addrs.emplace_back(a);
  for (const auto& o : observed)
    if (std::find(direct.begin(), direct.end(), o) == direct.end()) addrs.emplace_back(o);
  return PeerAddress(id, std::move(addrs));
}

std::string dns_label(const EndpointId& id) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : id.bytes()) {
    buffer = buffer << 8 | b;
    bits += 8;
    // A 32-byte id has 256 bits: 51 groups of five and one bit over, which the line after the
    // loops pads with four zero bits, making 'a' or 'q'. Bits shifted off the top of buffer have
    // been written out already.
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

uint64_t record_time_now() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace tavorin::net
