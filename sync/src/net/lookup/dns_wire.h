// The few pieces of the DNS wire format that the directory's responder and
// the relay's DNS UPDATE publisher write and read: big-endian integers and
// domain names (RFC 1035 4.1).
// Names here are lower case, labels joined by '.', without the trailing dot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"

namespace tavorin::net::dns {

constexpr size_t kHeaderSize = 12;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassNone = 254;
constexpr uint16_t kClassAny = 255;
constexpr uint16_t kTypeSoa = 6;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeTsig = 250;
constexpr uint8_t kOpcodeQuery = 0;
constexpr uint8_t kOpcodeUpdate = 5;

void put16(std::vector<uint8_t>& out, uint16_t v);
void put32(std::vector<uint8_t>& out, uint32_t v);
void put48(std::vector<uint8_t>& out, uint64_t v);
uint16_t be16(std::span<const uint8_t> b, size_t at);
uint32_t be32(std::span<const uint8_t> b, size_t at);
uint64_t be48(std::span<const uint8_t> b, size_t at);

// The name in wire form, lower-cased (the canonical form TSIG digests use).
// Fails on an empty label, a label over 63 bytes or a name over 255 bytes.
net::Result<void> put_name(std::vector<uint8_t>& out, std::string_view name);
// Checks `name` would encode.
net::Result<void> check_name(std::string_view name);

struct ReadName {
  std::string name;  // lower case, labels joined by '.'; empty for the root
  size_t end = 0;    // offset just after the name where it starts
};
// Reads a name at `at`, following compression pointers (only backwards, so
// a loop cannot form).
net::Result<ReadName> read_name(std::span<const uint8_t> message, size_t at);

// Lower case ASCII, no trailing dot: the form names are compared in.
std::string canonical_name(std::string_view name);

}  // namespace tavorin::net::dns
