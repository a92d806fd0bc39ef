/*
 * Moves failures between host buffers and plain byte vectors, and drives a future's life through
 * the hooks advance() and drop_operation().
 */
#include "binding/future.h"

#include <span>

#include "binding/boundary.h"
#include "binding/buffer.h"
#include "binding/codec.h"

namespace tavorin::binding {

StoredFailure StoredFailure::unexpected(std::string_view message) {
  return {TAVORIN_STATUS_UNEXPECTED, std::vector<uint8_t>(message.begin(), message.end())};
}

StoredFailure StoredFailure::declared(const sync::SyncError& error) {
  return {TAVORIN_STATUS_ERROR, take_buffer(lower<sync::SyncError>(error))};
}

StoredFailure StoredFailure::current() {
  CallFailure failure = current_failure();
  return {failure.code, take_buffer(failure.error_buf)};
}

void write_failure(TavorinCallStatus* status, const StoredFailure& failure) {
  status->code = failure.code;
  // The stored bytes are copied into a new buffer, which leaves the failure itself unchanged.
  status->error_buf = make_buffer(std::span<const uint8_t>(failure.bytes));
}

void write_cancelled(TavorinCallStatus* status) {
  status->code = TAVORIN_STATUS_CANCELLED;
  status->error_buf = TavorinSyncBuffer{0, 0, nullptr};
}

void FutureBase::poll(TavorinContinuationCallback callback, uint64_t callback_data) {
  // Checked before advance(), so a first poll after a cancel does not start the task.
  if (waker_->cancelled()) {
    callback(callback_data, TAVORIN_POLL_READY);
    return;
  }
  if (advance()) {
    callback(callback_data, TAVORIN_POLL_READY);
    return;
  }
  waker_->park(callback, callback_data);
}

void FutureBase::free() {
  // Cancelling comes first, while the waker and the operation are both still there; nothing may
  // touch the object after the delete.
  waker_->cancel();
  drop_operation();
  delete this;
}

}  // namespace tavorin::binding
