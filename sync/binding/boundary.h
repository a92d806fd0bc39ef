// The fault boundary of the C interface: nothing raised inside the library
// crosses into the host.
//
//   SyncError (returned in a sync::Result, or thrown)  -> code 1, error_buf = serialised SyncError
//   any other exception (with its what() text)         -> code 2, error_buf = that text (raw UTF-8)
//   an exception without text                          -> code 2, "Unknown panic!"
//
// A synchronous export is written as
//
//   TavorinSyncBuffer tavorin_sync_fn_x(TavorinSyncBuffer path, TavorinCallStatus* status) {
//     OwnedBuffer path_arg(path);            // consumed whatever happens
//     return call_sync(status, [&] {
//       std::string p = lift_string_arg("path", path_arg.release());
//       return lower_result(do_x(p), lower_raw_string);
//     });
//   }
//
// and returns a zeroed value whenever the status is set.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "binding/buffer.h"
#include "binding/codec.h"
#include "lib/result.h"
#include "lib/sync_error.h"
#include "tavorin_sync/tavorin_sync.h"

namespace tavorin::binding {

// The message of a fault that carries no text of its own.
inline constexpr std::string_view kUnknownPanic = "Unknown panic!";

// An argument that failed to decode. what() is the message the host sees:
// "Failed to convert arg '{name}':" a line feed, and the decoder's message.
class ArgumentError : public std::runtime_error {
 public:
  ArgumentError(std::string name, const std::string& decoder_message);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A failed call as it goes into a CallStatus: the host owns error_buf.
struct CallFailure {
  int8_t code;
  TavorinSyncBuffer error_buf;
};

// A declared error: code 1 with the serialised SyncError.
CallFailure error_failure(const sync::SyncError& error) noexcept;
// An undeclared fault: code 2 with `message` as raw UTF-8 (ill-formed bytes
// replaced).
CallFailure unexpected_failure(std::string_view message) noexcept;
// Maps an exception to its failure by the table at the top of this file.
CallFailure failure_from(std::exception_ptr fault) noexcept;
// The same for the exception being handled; call only inside a catch block.
inline CallFailure current_failure() noexcept { return failure_from(std::current_exception()); }

// Writes a failure into the host's status record. With a null status the
// failure has nowhere to go and its buffer is freed.
void write_status(TavorinCallStatus* status, CallFailure failure) noexcept;

// Runs `lift` to decode the argument `name`; a LiftError becomes an
// ArgumentError naming it. Other exceptions pass unchanged.
template <class F>
auto lift_arg(const char* name, F&& lift) -> decltype(lift()) {
  try {
    return std::forward<F>(lift)();
  } catch (const LiftError& error) {
    throw ArgumentError(name, error.what());
  }
}

// An argument taken over before the arguments ahead of it are decoded, so
// that what it holds (a host object) is released whatever fails, but whose
// own failure is reported in its turn: where value() is called.
template <class T>
class EarlyArgument {
 public:
  template <class F>
  EarlyArgument(const char* name, F&& lift) {
    try {
      value_ = lift_arg(name, std::forward<F>(lift));
    } catch (const ArgumentError&) {
      failure_ = std::current_exception();
    }
  }
  T value() {
    if (failure_) std::rethrow_exception(failure_);
    return std::move(value_);
  }

 private:
  T value_{};
  std::exception_ptr failure_;
};

// A serialised argument of type T.
template <class T>
T lift_arg(const char* name, TavorinSyncBuffer buffer) {
  return lift_arg(name, [&] { return lift<T>(buffer); });
}

// A top-level string argument (raw UTF-8).
inline std::string lift_string_arg(const char* name, TavorinSyncBuffer buffer) {
  return lift_arg(name, [&] { return lift_raw_string(buffer); });
}

namespace detail {

template <class T>
struct ResultTraits {
  static constexpr bool is_result = false;
  using Value = T;
};

template <class T>
struct ResultTraits<sync::Result<T>> {
  static constexpr bool is_result = true;
  using Value = T;
};

}  // namespace detail

// Turns a Result<T> into the export's return value: `lowering(value)` on
// success; the SyncError is thrown on for call_sync to report.
template <class T, class Lowering>
auto lower_result(sync::Result<T>&& result, Lowering&& lowering) {
  if (!result.ok()) throw std::move(result).error();
  return std::forward<Lowering>(lowering)(std::move(result).value());
}

// Runs `body` on the caller's thread behind the fault boundary. `body` returns
// the export's C value, or a sync::Result of it whose error becomes code 1.
// On any failure the status is written and a zeroed value returned.
template <class F>
auto call_sync(TavorinCallStatus* status, F&& body) noexcept ->
    typename detail::ResultTraits<std::invoke_result_t<F&>>::Value {
  using Returned = std::invoke_result_t<F&>;
  using Traits = detail::ResultTraits<Returned>;
  using Value = typename Traits::Value;
  try {
    if constexpr (Traits::is_result) {
      Returned result = body();
      if (!result.ok()) {
        write_status(status, error_failure(result.error()));
        if constexpr (std::is_void_v<Value>) return; else return Value{};
      }
      if constexpr (std::is_void_v<Value>) return; else return std::move(result).value();
    } else {
      return body();
    }
  } catch (...) {
    write_status(status, current_failure());
  }
  if constexpr (!std::is_void_v<Value>) return Value{};
}

}  // namespace tavorin::binding
