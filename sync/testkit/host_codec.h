// The value encoding of the exported interface, as a host writes and reads
// it: big-endian integers, i32 lengths and counts, a tag byte before an
// optional. Bytes are held in std::string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavorin::testkit {

class Encoder {
 public:
  Encoder& u8(uint8_t v);
  Encoder& i32(int32_t v);
  Encoder& u32(uint32_t v) { return i32(static_cast<int32_t>(v)); }
  // A string, or a byte sequence: its length, then its bytes.
  Encoder& str(const std::string& s);
  Encoder& opt(const std::optional<std::string>& s) { return s ? u8(1).str(*s) : u8(0); }
  Encoder& flag(bool b) { return u8(b ? 1 : 0); }
  // Room for `size` bytes in all, for an encoding measured first.
  Encoder& reserve(size_t size) {
    bytes_.reserve(size);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }
  // The bytes, without a copy; the encoder is then empty.
  std::string release() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Reads what Encoder writes; a value cut short throws std::runtime_error.
// The bytes are read where they are and must outlive the decoder.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : bytes_(bytes) {}
  explicit Decoder(const std::vector<uint8_t>& bytes)
      : bytes_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}
  uint8_t u8();
  int32_t i32();
  std::string str();
  std::optional<std::string> opt() { return u8() ? std::optional(str()) : std::nullopt; }
  bool flag() { return u8() != 0; }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// A serialised SyncError.
struct SyncErrorValue {
  int variant = 0;      // 1 Failed, 2 Unreachable, 3 NotAllowed, 4 NotFound, 5 OldVersion
  std::string message;  // Failed only
  // The library's display text: the message itself, or the variant's text.
  std::string display() const;
  // "Failed: <message>", "NotAllowed", ...: what tests compare.
  std::string describe() const;
};
// Throws std::runtime_error for bytes that are not a SyncError.
SyncErrorValue decode_sync_error(const std::string& wire);

// A serialised byte sequence's bytes; throws for anything else.
std::vector<uint8_t> lift_bytes(const std::vector<uint8_t>& wire);

}  // namespace tavorin::testkit
