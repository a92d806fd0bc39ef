// Error and Result<T>: how the endpoint layer reports failures. An error is a
// text for people plus, when a connection ended, the close that ended it, so
// callers can tell a refused protocol (transport code 0x178) from other losses.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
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
using Result = base::Result<T, Error>;

}  // namespace tavorin::net
