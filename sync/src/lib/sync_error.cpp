/*
 * Makes Failed errors with their text forced to valid UTF-8, and renders each kind as text, with
 * fixed wording for all but Failed.
 */
#include "lib/sync_error.h"

#include "lib/utf8.h"

namespace tavorin::sync {

SyncError SyncError::failed(std::string message) { return SyncError(Kind::Failed, valid_utf8(std::move(message))); }

std::string SyncError::display() const {
  switch (kind_) {
    case Kind::Failed:
      return message_;
    case Kind::Unreachable:
      return "that device can't be reached";
    case Kind::NotAllowed:
      return "that device doesn't allow this one";
    case Kind::NotFound:
      return "that device doesn't have this song";
    case Kind::OldVersion:
      return "that device's app is from before sharing";
  }
  // Reached only if kind_ holds none of the named values.
  return message_;
}

}  // namespace tavorin::sync
