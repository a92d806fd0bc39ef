#include "testkit/host_codec.h"

#include <stdexcept>

namespace tavorin::testkit {

Encoder& Encoder::u8(uint8_t v) {
  bytes_.push_back(static_cast<char>(v));
  return *this;
}

Encoder& Encoder::i32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  const char big_endian[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                              static_cast<char>(u)};
  bytes_.append(big_endian, sizeof big_endian);
  return *this;
}

Encoder& Encoder::str(const std::string& s) {
  i32(static_cast<int32_t>(s.size()));
  bytes_ += s;
  return *this;
}

uint8_t Decoder::u8() {
  if (at_ >= bytes_.size()) throw std::runtime_error("a value shorter than its encoding");
  return static_cast<uint8_t>(bytes_[at_++]);
}

int32_t Decoder::i32() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
  return static_cast<int32_t>(v);
}

std::string Decoder::str() {
  const int32_t n = i32();
  if (n < 0 || static_cast<size_t>(n) > bytes_.size() - at_) throw std::runtime_error("a value shorter than its encoding");
  std::string s(bytes_.substr(at_, static_cast<size_t>(n)));
  at_ += static_cast<size_t>(n);
  return s;
}

std::string SyncErrorValue::display() const {
  switch (variant) {
    case 1: return message;
    case 2: return "that device can't be reached";
    case 3: return "that device doesn't allow this one";
    case 4: return "that device doesn't have this song";
    case 5: return "that device's app is from before sharing";
  }
  return "an unknown SyncError";
}

std::string SyncErrorValue::describe() const {
  static const char* names[] = {"?", "Failed", "Unreachable", "NotAllowed", "NotFound", "OldVersion"};
  if (variant == 1) return "Failed: " + message;
  return names[variant];
}

SyncErrorValue decode_sync_error(const std::string& wire) {
  Decoder d(wire);
  SyncErrorValue error;
  error.variant = d.i32();
  if (error.variant < 1 || error.variant > 5) throw std::runtime_error("not a serialised SyncError");
  if (error.variant == 1) error.message = d.str();
  if (!d.done()) throw std::runtime_error("not a serialised SyncError");
  return error;
}

std::vector<uint8_t> lift_bytes(const std::vector<uint8_t>& wire) {
  Decoder d(wire);
  std::string bytes = d.str();
  if (!d.done()) throw std::runtime_error("not a serialised byte sequence");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace tavorin::testkit
