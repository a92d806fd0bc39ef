/*
 * Builds the DNS UPDATE request for one name's TXT records and takes apart the server's response.
 * encode_update() writes the header, the zone and the update records in wire order, and returns an
 * error when a name is outside the zone or something does not fit. parse_response() walks the
 * whole response with bounds checks and hands back the id, the codes and any TSIG data; verifying
 * the signature is left to the caller.
 */
#include "relay/dns_update_message.h"

#include "net/lookup/dns_wire.h"

namespace tavorin::relay {
namespace {

using namespace net::dns;

// TXT data is a run of strings, each a length byte and up to 255 bytes. A text of 300 makes two,
// 255 and 45, for 302 bytes; an empty text still needs one string, a single zero byte.
void put_txt_rdata(std::vector<uint8_t>& out, std::string_view text) {
  const size_t chunks = text.empty() ? 1 : (text.size() + 254) / 255;
  put16(out, static_cast<uint16_t>(text.size() + chunks));
  if (text.empty()) out.push_back(0);
  for (size_t at = 0; at < text.size(); at += 255) {
    const size_t n = std::min<size_t>(255, text.size() - at);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + n));
  }
}

// A record of the update section: owner, TXT, class, TTL, then RDATA (none
// for a whole-RRset delete).
net::Result<void> put_update_rr(std::vector<uint8_t>& out, const std::string& name, uint16_t rr_class, uint32_t ttl,
                                const std::string* text) {
  if (auto ok = put_name(out, name); !ok) return ok;
  put16(out, kTypeTxt);
  put16(out, rr_class);
  put32(out, ttl);
  if (!text) {
    put16(out, 0);
    return {};
  }
  // Keeps the 16-bit length from wrapping; the largest text that passes has 65279 bytes, which
  // with its 256 length bytes makes 65535.
  if (text->size() + text->size() / 255 + 1 > 0xffff) return net::Error("a TXT record too long for DNS");
  put_txt_rdata(out, *text);
  return {};
}

bool in_zone(const std::string& name, const std::string& zone) {
  if (zone.empty()) return true;
  // The dot check keeps badexample.org out of example.org, while a.example.org is in.
  return name == zone || (name.size() > zone.size() && name.ends_with(zone) && name[name.size() - zone.size() - 1] == '.');
}

}  // namespace

net::Result<std::vector<uint8_t>> encode_update(uint16_t id, const TxtUpdate& update) {
  if (!in_zone(canonical_name(update.name), canonical_name(update.zone)))
    return net::Error("the name " + update.name + " is not in the zone");
  std::vector<uint8_t> out;
  put16(out, id);
  out.push_back(static_cast<uint8_t>(kOpcodeUpdate << 3));
  out.push_back(0);
  put16(out, 1);  // the zone
  put16(out, 0);  // no prerequisites
  // A replacement is two records, a delete and an add, and the remove list is then ignored.
  const size_t records = update.replace_with ? 2 : update.remove.size();
  if (records > 0xffff) return net::Error("too many records for one update");
  put16(out, static_cast<uint16_t>(records));
  put16(out, 0);
  if (auto ok = put_name(out, update.zone); !ok) return ok.error();
  put16(out, kTypeSoa);
  put16(out, kClassIn);
  if (update.replace_with) {
    // The delete of the whole set must come first, as the server applies the records in order; the
    // other way round the new text would go too.
    if (auto ok = put_update_rr(out, update.name, kClassAny, 0, nullptr); !ok) return ok.error();
    if (auto ok = put_update_rr(out, update.name, kClassIn, kPublishedTtl, &*update.replace_with); !ok)
      return ok.error();
  } else {
    for (const auto& text : update.remove)
      if (auto ok = put_update_rr(out, update.name, kClassNone, 0, &text); !ok) return ok.error();
  }
  if (out.size() > 0xffff) return net::Error("an update too long for DNS");
  return out;
}

net::Result<DnsResponse> parse_response(std::span<const uint8_t> m) {
  if (m.size() < kHeaderSize) return net::Error("a DNS message shorter than its header");
  DnsResponse out;
  out.id = be16(m, 0);
  if (!(m[2] & 0x80)) return net::Error("a DNS query where a response belongs");
  out.opcode = static_cast<uint8_t>(m[2] >> 3 & 0x0f);
  out.rcode = static_cast<uint8_t>(m[3] & 0x0f);
  const size_t questions = be16(m, 4);
  const size_t records = size_t(be16(m, 6)) + be16(m, 8);
  const size_t additional = be16(m, 10);
  size_t at = kHeaderSize;
  for (size_t i = 0; i < questions; ++i) {
    auto name = read_name(m, at);
    if (!name) return name.error();
    at = name->end + 4;
    if (at > m.size()) return net::Error("a DNS question cut short");
  }
  for (size_t i = 0; i < records + additional; ++i) {
    const size_t start = at;
    auto name = read_name(m, at);
    if (!name) return name.error();
    at = name->end;
    // Type, class, TTL and length take 2 + 2 + 4 + 2 bytes, so the length sits at offset 8.
    if (at + 10 > m.size()) return net::Error("a DNS record cut short");
    const uint16_t type = be16(m, at);
    const size_t length = be16(m, at + 8);
    const size_t rdata = at + 10;
    at = rdata + length;
    if (at > m.size()) return net::Error("a DNS record whose data runs past the message");
    if (type != kTypeTsig) continue;
    // With one earlier record and two additional ones, only index 2 may be the TSIG.
    if (i + 1 != records + additional || i < records) return net::Error("a TSIG record that is not the last one");
    auto tsig = parse_tsig_rdata(m, start, rdata, length);
    if (!tsig) return tsig.error();
    out.tsig = std::move(*tsig);
  }
  if (at != m.size()) return net::Error("bytes after the last DNS record");
  return out;
}

std::string rcode_name(uint8_t rcode) {
  static constexpr const char* kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                           "YXDOMAIN", "YXRRSET", "NXRRSET", "NOTAUTH", "NOTZONE"};
  // Codes 11 to 15 have no name here and come back as digits.
  if (rcode < std::size(kNames)) return kNames[rcode];
  return std::to_string(rcode);
}

}  // namespace tavorin::relay
