// SyncError: the sync library's only error, a plain value.
#pragma once

#include <string>
#include <utility>

namespace tavorin::sync {

class SyncError {
 public:
  // Variant numbers as the C interface encodes them (counted from 1).
  enum class Kind : int { Failed = 1, Unreachable = 2, NotAllowed = 3, NotFound = 4, OldVersion = 5 };

  // The message as valid UTF-8: it may quote bytes a peer sent.
  static SyncError failed(std::string message);
  static SyncError unreachable() { return SyncError(Kind::Unreachable, {}); }
  static SyncError not_allowed() { return SyncError(Kind::NotAllowed, {}); }
  static SyncError not_found() { return SyncError(Kind::NotFound, {}); }
  static SyncError old_version() { return SyncError(Kind::OldVersion, {}); }

  Kind kind() const { return kind_; }
  // The message of a Failed error; empty for every other variant.
  const std::string& message() const { return message_; }
  // What the node writes when it renders the error as text (log lines).
  std::string display() const;

  bool operator==(const SyncError&) const = default;

 private:
  SyncError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace tavorin::sync
