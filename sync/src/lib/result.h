// Result<T>: a value or the SyncError that prevented it. Inside the sync
// library errors travel as values; only the C interface turns them into a
// call status.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "lib/sync_error.h"

namespace tavorin::sync {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(SyncError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const SyncError& error() const& { assert(!ok()); return std::get<1>(state_); }
  SyncError&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, SyncError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(SyncError error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const SyncError& error() const& { assert(failed_); return error_; }
  SyncError&& error() && { assert(failed_); return std::move(error_); }

 private:
  SyncError error_ = SyncError::failed({});
  bool failed_ = false;
};

}  // namespace tavorin::sync
