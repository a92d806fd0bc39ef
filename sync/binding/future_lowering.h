// FutureLowering<T>: how the success value of an asynchronous method of C++
// type T becomes the return value of its completion function, and which of the
// twelve future families it uses.
//
//   Family   the FutureFamily whose complete export returns it
//   CType    that export's C return type
//   lower()  the C value (called at complete; may throw, which the caller
//            reports as STATUS_UNEXPECTED)
// Scalars map to their own family, bool to i8, void to void, a std::string to
// a buffer of raw UTF-8, a SharedHandle to u64 (the reference goes to the
// host), and any other type to a buffer holding its serialised value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "binding/buffer.h"
#include "binding/callback_handle.h"
#include "binding/codec.h"
#include "binding/encoded_catalog.h"
#include "tavorin_sync/tavorin_sync.h"

namespace tavorin::binding {

enum class FutureFamily : uint8_t { U8, I8, U16, I16, U32, I32, U64, I64, F32, F64, Buffer, Void };

template <FutureFamily F, class C>
struct ScalarLowering {
  static constexpr FutureFamily Family = F;
  using CType = C;
  static CType lower(C value) { return value; }
};

template <class T>
struct FutureLowering {
  static constexpr FutureFamily Family = FutureFamily::Buffer;
  using CType = TavorinSyncBuffer;
  static CType lower(T&& value) { return binding::lower<T>(value); }
};

template <> struct FutureLowering<uint8_t> : ScalarLowering<FutureFamily::U8, uint8_t> {};
template <> struct FutureLowering<int8_t> : ScalarLowering<FutureFamily::I8, int8_t> {};
template <> struct FutureLowering<uint16_t> : ScalarLowering<FutureFamily::U16, uint16_t> {};
template <> struct FutureLowering<int16_t> : ScalarLowering<FutureFamily::I16, int16_t> {};
template <> struct FutureLowering<uint32_t> : ScalarLowering<FutureFamily::U32, uint32_t> {};
template <> struct FutureLowering<int32_t> : ScalarLowering<FutureFamily::I32, int32_t> {};
template <> struct FutureLowering<uint64_t> : ScalarLowering<FutureFamily::U64, uint64_t> {};
template <> struct FutureLowering<int64_t> : ScalarLowering<FutureFamily::I64, int64_t> {};
template <> struct FutureLowering<float> : ScalarLowering<FutureFamily::F32, float> {};
template <> struct FutureLowering<double> : ScalarLowering<FutureFamily::F64, double> {};

template <>
struct FutureLowering<bool> {
  static constexpr FutureFamily Family = FutureFamily::I8;
  using CType = int8_t;
  static CType lower(bool value) { return value ? 1 : 0; }
};

// Methods without a result: their value is std::monostate.
template <>
struct FutureLowering<void> {
  static constexpr FutureFamily Family = FutureFamily::Void;
  using CType = void;
  static void lower(std::monostate) {}
};

template <>
struct FutureLowering<std::string> {
  static constexpr FutureFamily Family = FutureFamily::Buffer;
  using CType = TavorinSyncBuffer;
  static CType lower(std::string&& text) {
    return make_buffer(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

// A catalog already encoded while it was read.
template <>
struct FutureLowering<EncodedCatalog> {
  static constexpr FutureFamily Family = FutureFamily::Buffer;
  using CType = TavorinSyncBuffer;
  static CType lower(EncodedCatalog&& catalog) { return catalog.release(); }
};

template <class T>
struct FutureLowering<SharedHandle<T>> {
  static constexpr FutureFamily Family = FutureFamily::U64;
  using CType = uint64_t;
  static CType lower(SharedHandle<T>&& object) { return object.release(); }
};

}  // namespace tavorin::binding
