// The byte encoding of values inside buffers, written once for every type.
//
//   integers         big-endian, their own width; bool one byte 0 or 1
//   string           i32 byte count, then UTF-8 (validated when read)
//   optional<T>      tag byte 0 (absent) or 1, then T
//   vector<T>        i32 element count, then the elements (bytes: the bytes)
//   record           its fields in declaration order, no tags, no padding
//   enum / error     i32 variant index from 1, then the variant's fields
//
// A type becomes liftable and lowerable by specialising Codec<T> with
//   static void write(Writer&, const T&);   // may throw LowerError
//   static T read(Reader&);                 // throws LiftError
// lift<T> and lower<T> then turn whole buffers into values and back.
//
// Top-level string arguments and results are not serialised: they are the raw
// UTF-8 bytes (lift_raw_string / lower_raw_string) and are not validated.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "binding/buffer.h"
#include "lib/records.h"
#include "lib/song_entry_view.h"
#include "lib/sync_error.h"
#include "lib/utf8.h"

namespace tavorin::binding {

// A value too large for the encoding (more than 2^31-1 bytes or elements).
class LowerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends encoded values to a growing buffer of the library's allocator,
// which becomes the result without a copy.
class Writer {
 public:
  void put_bytes(std::span<const uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(out_.extend(bytes.size()), bytes.data(), bytes.size());
  }

  template <std::unsigned_integral U>
  void put_uint(U value) {
    uint8_t* at = out_.extend(sizeof(U));
    for (size_t i = 0; i < sizeof(U); ++i) at[i] = static_cast<uint8_t>(value >> ((sizeof(U) - 1 - i) * 8));
  }

  // The i32 count in front of a string or sequence; `what` names the type
  // for the error.
  void put_count(size_t count, const char* what) {
    check_count(count, what);
    put_uint(static_cast<uint32_t>(count));
  }

  // Rewrites the count written at `offset` (put_count's placeholder).
  void patch_count(size_t offset, size_t count, const char* what) {
    check_count(count, what);
    uint8_t* at = out_.written_at(offset);
    for (size_t i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(count >> ((3 - i) * 8));
  }
  void reserve(size_t total) { out_.reserve(total); }

  std::span<const uint8_t> bytes() const { return out_.bytes(); }
  // The bytes written as a buffer for the host; the writer is then empty.
  TavorinSyncBuffer release() { return out_.release(); }

 private:
  static void check_count(size_t count, const char* what) {
    if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      throw LowerError(std::string(what) + " too long to encode (" + std::to_string(count) + ")");
    }
  }

  BufferBuilder out_;
};

// Reads encoded values from the front of a byte span.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : rest_(bytes) {}

  size_t remaining() const { return rest_.size(); }

  std::span<const uint8_t> take(size_t count) {
    if (count > rest_.size()) {
      throw LiftError("not enough bytes remaining in buffer (" + std::to_string(rest_.size()) + " < " +
                      std::to_string(count) + ")");
    }
    auto front = rest_.first(count);
    rest_ = rest_.subspan(count);
    return front;
  }

  template <std::unsigned_integral U>
  U get_uint() {
    U value = 0;
    for (uint8_t byte : take(sizeof(U))) value = static_cast<U>((value << 8) | byte);
    return value;
  }

  // The i32 count in front of a string or sequence; negative counts fail.
  size_t get_count(const char* negative_message) {
    auto count = static_cast<int32_t>(get_uint<uint32_t>());
    if (count < 0) throw LiftError(negative_message);
    return static_cast<size_t>(count);
  }

  // A lifted value must use up its buffer.
  void expect_end() const {
    if (!rest_.empty()) {
      throw LiftError("junk data left in buffer after lifting (count: " + std::to_string(rest_.size()) + ")");
    }
  }

 private:
  std::span<const uint8_t> rest_;
};

template <class T>
struct Codec;

// The tag in front of an optional value: whether the value follows.
inline bool read_option_tag(Reader& in) {
  switch (in.get_uint<uint8_t>()) {
    case 0: return false;
    case 1: return true;
    default: throw LiftError("unexpected tag byte for Option");
  }
}

// The element count in front of a sequence.
inline size_t read_sequence_count(Reader& in) { return in.get_count("unexpected negative count for Sequence"); }

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  using Unsigned = std::make_unsigned_t<T>;
  static void write(Writer& out, T value) { out.put_uint(static_cast<Unsigned>(value)); }
  static T read(Reader& in) { return static_cast<T>(in.get_uint<Unsigned>()); }
};

template <std::floating_point T>
  requires(sizeof(T) == 4 || sizeof(T) == 8)
struct Codec<T> {
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  static void write(Writer& out, T value) { out.put_uint(std::bit_cast<Bits>(value)); }
  static T read(Reader& in) { return std::bit_cast<T>(in.get_uint<Bits>()); }
};

template <>
struct Codec<bool> {
  static void write(Writer& out, bool value) { out.put_uint(static_cast<uint8_t>(value ? 1 : 0)); }
  static bool read(Reader& in) {
    switch (in.get_uint<uint8_t>()) {
      case 0: return false;
      case 1: return true;
      default: throw LiftError("unexpected byte for Boolean");
    }
  }
};

// A string read where it stands, a view of the reader's bytes: what
// Codec<std::string> reads, without the copy.
template <>
struct Codec<std::string_view> {
  static void write(Writer& out, std::string_view value) {
    out.put_count(value.size(), "string");
    out.put_bytes(std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
  }
  static std::string_view read(Reader& in) {
    size_t length = in.get_count("unexpected negative length for String");
    auto bytes = in.take(length);
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!sync::is_valid_utf8(text)) throw LiftError("invalid UTF-8 in String");
    return text;
  }
};

template <>
struct Codec<std::string> {
  static void write(Writer& out, const std::string& value) { Codec<std::string_view>::write(out, value); }
  static std::string read(Reader& in) { return std::string(Codec<std::string_view>::read(in)); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& out, const std::optional<T>& value) {
    out.put_uint(static_cast<uint8_t>(value ? 1 : 0));
    if (value) Codec<T>::write(out, *value);
  }
  static std::optional<T> read(Reader& in) {
    if (!read_option_tag(in)) return std::nullopt;
    return Codec<T>::read(in);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& out, const std::vector<T>& values) {
    out.put_count(values.size(), "sequence");
    if constexpr (sizeof(T) == 1 && std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      out.put_bytes(std::span(reinterpret_cast<const uint8_t*>(values.data()), values.size()));
    } else {
      for (const T& value : values) Codec<T>::write(out, value);
    }
  }
  static std::vector<T> read(Reader& in) {
    size_t count = read_sequence_count(in);
    if constexpr (sizeof(T) == 1 && std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      auto bytes = in.take(count);
      return std::vector<T>(reinterpret_cast<const T*>(bytes.data()), reinterpret_cast<const T*>(bytes.data()) + count);
    } else {
      std::vector<T> values;
      // Every element takes at least one byte, so a count beyond what is left
      // fails while reading; reserving no more than that keeps a hostile
      // count from allocating.
      values.reserve(std::min(count, in.remaining()));
      for (size_t i = 0; i < count; ++i) values.push_back(Codec<T>::read(in));
      return values;
    }
  }
};

template <>
struct Codec<sync::SongEntry> {
  static void write(Writer& out, const sync::SongEntry& entry);
  static sync::SongEntry read(Reader& in);
};

// An entry whose texts are views: of the reader's bytes when read, checked
// as Codec<sync::SongEntry> checks them; written as a SongEntry is written.
// Codec<sync::SongEntry> goes through it both ways.
template <>
struct Codec<sync::SongEntryView> {
  // The fewest bytes an encoded entry takes: three empty strings' counts,
  // four absent optionals' tags and the flag.
  static constexpr size_t kLeastBytes = 3 * 4 + 4 + 1;
  static void write(Writer& out, const sync::SongEntryView& entry);
  static sync::SongEntryView read(Reader& in);
};

template <>
struct Codec<sync::SourceEntry> {
  static void write(Writer& out, const sync::SourceEntry& entry);
  static sync::SourceEntry read(Reader& in);
};

template <>
struct Codec<sync::SyncError> {
  static void write(Writer& out, const sync::SyncError& error);
  static sync::SyncError read(Reader& in);
};

// Takes `buffer` (checking its invariants), reads exactly one T from it and
// frees it, whatever happens. Throws LiftError (or BufferError).
template <class T>
T lift(TavorinSyncBuffer buffer) {
  OwnedBuffer owned(buffer);
  Reader in(owned.checked_bytes());
  T value = Codec<T>::read(in);
  in.expect_end();
  return value;
}

// A new buffer holding `value` encoded. Throws LowerError for oversized values.
template <class T>
TavorinSyncBuffer lower(const T& value) {
  Writer out;
  Codec<T>::write(out, value);
  return out.release();
}

// A top-level string: the buffer's raw bytes, taken as they are.
std::string lift_raw_string(TavorinSyncBuffer buffer);
TavorinSyncBuffer lower_raw_string(std::string_view text);

// A bool passed as a scalar i8.
bool lift_bool_scalar(int8_t value);

}  // namespace tavorin::binding
