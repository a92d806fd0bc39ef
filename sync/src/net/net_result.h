// Error and Result<T>: how the endpoint layer reports failures. An error is a
// text for people plus, when a connection ended, the close that ended it, so
// callers can tell a refused protocol (transport code 0x178) from other losses.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "net/close_reason.h"

namespace tavorin::net {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, CloseReason close) : message_(std::move(message)), close_(std::move(close)) {}
  static Error stream_reset(uint64_t code);

  const std::string& message() const { return message_; }
  // The close of the connection this failure came from, if it came from one.
  const std::optional<CloseReason>& close() const { return close_; }
  // The application code of a peer's stream reset, if that is what this is.
  std::optional<uint64_t> reset_code() const { return reset_code_; }
  // True when the handshake ended with the TLS alert no_application_protocol.
  bool is_no_common_protocol() const;

 private:
  std::string message_;
  std::optional<CloseReason> close_;
  std::optional<uint64_t> reset_code_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const& { assert(!ok()); return std::get<1>(state_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(error_); return *error_; }
  Error&& error() && { assert(error_); return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

}  // namespace tavorin::net
