// Result<T>: a value or the SyncError that prevented it. Inside the sync
// node errors travel as values; only the C interface turns them into a call
// status. Failures of the layers below become Failed with their own text,
// through failure_of() and nowhere else.
#pragma once

#include <type_traits>
#include <utility>

#include "base/result.h"
#include "lib/sync_error.h"
#include "net/error.h"
#include "port/system_error.h"

namespace tavorin::sync {

template <class T>
using Result = base::Result<T, SyncError>;

inline SyncError failure_of(const net::Error& error) { return SyncError::failed(error.message()); }
inline SyncError failure_of(const port::SystemError& error) { return SyncError::failed(error.message); }

// A result of the platform layer as the node reports it.
template <class T>
Result<T> from_port(port::Result<T> result) {
  if (!result) return failure_of(result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace tavorin::sync
