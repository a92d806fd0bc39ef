// SystemError: a failure of the operating system, carrying the system's own
// text for it ("No such file or directory"). Every facility of the platform
// layer reports failures this way; the layers above turn it into their own
// error type.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace tavorin::port {

struct SystemError {
  explicit SystemError(std::string text) : message(std::move(text)) {}
  std::string message;
};

template <class T>
using Result = base::Result<T, SystemError>;

}  // namespace tavorin::port
