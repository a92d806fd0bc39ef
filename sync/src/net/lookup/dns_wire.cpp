/*
 * Writes and reads the big-endian integers and domain names of a DNS message. The put functions
 * append to the caller's buffer, while the be functions index the bytes directly, so the caller
 * must first check that enough of them remain. Names are folded to lower case both ways, before
 * encoding and byte by byte while decoding, so a plain string comparison matches them. Decoding a
 * name checks its own bounds as it goes.
 */
#include "net/lookup/dns_wire.h"

namespace tavorin::net::dns {

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}
// Only the low 48 bits are written; the casts drop anything above them.
void put48(std::vector<uint8_t>& out, uint64_t v) {
  put16(out, static_cast<uint16_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}
uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
}
uint64_t be48(std::span<const uint8_t> b, size_t at) { return static_cast<uint64_t>(be16(b, at)) << 32 | be32(b, at + 2); }

std::string canonical_name(std::string_view name) {
  std::string out(name);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

net::Result<void> check_name(std::string_view name) {
  std::vector<uint8_t> scratch;
  return put_name(scratch, name);
}

net::Result<void> put_name(std::vector<uint8_t>& out, std::string_view name) {
  const std::string canonical = canonical_name(name);
  size_t written = 1;  // the root's zero byte
  std::string_view rest = canonical;
  // Encoded apart from `out`, so a failure half way through leaves the caller's buffer as it was.
  std::vector<uint8_t> wire;
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return net::Error("a DNS name with an empty or over-long label");
    wire.push_back(static_cast<uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    written += 1 + label.size();
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  // Length bytes and the final zero count too: "ab.c" takes 1 + 3 + 2 = 6.
  if (written > 255) return net::Error("a DNS name over 255 bytes");
  wire.push_back(0);
  out.insert(out.end(), wire.begin(), wire.end());
  return {};
}

net::Result<ReadName> read_name(std::span<const uint8_t> m, size_t at) {
  ReadName out;
  bool jumped = false;
  size_t wire_length = 1;
  for (;;) {
    if (at >= m.size()) return net::Error("a DNS name that runs past the message");
    const uint8_t len = m[at];
    if ((len & 0xc0) == 0xc0) {
      if (at + 1 >= m.size()) return net::Error("a DNS name that runs past the message");
      const size_t target = static_cast<size_t>((len & 0x3f) << 8 | m[at + 1]);
      // Pointing back does not by itself end the walk, since labels after the target can lead to
      // this pointer again. Each such round adds a label, so the 255-byte limit below stops it.
      if (target >= at) return net::Error("a DNS compression pointer that does not point back");
      // Where the name stands, it ends after its first pointer; later jumps must not change that.
      if (!jumped) out.end = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if (len > 63) return net::Error("a DNS label of an unknown kind");
    ++at;
    if (len == 0) break;
    if (at + len > m.size()) return net::Error("a DNS name that runs past the message");
    wire_length += 1 + len;
    if (wire_length > 255) return net::Error("a DNS name over 255 bytes");
    if (!out.name.empty()) out.name.push_back('.');
    for (size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(m[at + i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.name.push_back(c);
    }
    at += len;
  }
  if (!jumped) out.end = at;
  return out;
}

}  // namespace tavorin::net::dns
