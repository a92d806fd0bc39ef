/*
 * Turns exceptions into a status code with an error buffer and hands that pair to the host's
 * status record. A stored exception is rethrown to find its type, which picks the declared or the
 * undeclared encoding, and the declared one falls back on the other when encoding throws.
 */
#include "binding/boundary.h"

#include <new>
#include <string>

#include "lib/utf8.h"

namespace tavorin::binding {

// The base class is initialised before name_, so the message copies name before the move empties
// it.
ArgumentError::ArgumentError(std::string name, const std::string& decoder_message)
    : std::runtime_error("Failed to convert arg '" + name + "':\n" + decoder_message), name_(std::move(name)) {}

CallFailure error_failure(const sync::SyncError& error) noexcept {
  try {
    return CallFailure{TAVORIN_STATUS_ERROR, lower(error)};
  } catch (...) {
    // Out of memory while encoding the error: say so without allocating more
    // than the short text.
    return unexpected_failure("out of memory while reporting an error");
  }
}

CallFailure unexpected_failure(std::string_view message) noexcept {
  try {
    return CallFailure{TAVORIN_STATUS_UNEXPECTED, make_buffer(sync::valid_utf8(std::string(message)))};
  } catch (...) {
    // Copying the text can itself run out of memory; the code still gets through, with a buffer
    // that needs none.
    return CallFailure{TAVORIN_STATUS_UNEXPECTED, empty_buffer()};
  }
}

CallFailure failure_from(std::exception_ptr fault) noexcept {
  if (!fault) return unexpected_failure(kUnknownPanic);
  try {
    std::rethrow_exception(fault);
  } catch (const sync::SyncError& error) {
    return error_failure(error);
  } catch (const std::exception& error) {
    const char* text = error.what();
    if (text == nullptr || *text == '\0') return unexpected_failure(kUnknownPanic);
    return unexpected_failure(text);
  } catch (...) {
    return unexpected_failure(kUnknownPanic);
  }
}

void write_status(TavorinCallStatus* status, CallFailure failure) noexcept {
  if (status == nullptr) {
    free_buffer(failure.error_buf);
    return;
  }
  status->code = failure.code;
  status->error_buf = failure.error_buf;
}

}  // namespace tavorin::binding
