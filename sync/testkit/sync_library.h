// SyncLibrary: a build of the sync library as the host's generated bindings
// see it: loaded at run time, exports resolved by name, every call made with
// a zeroed status. Nothing of the library's internals is linked in. Used by
// the tests of the exported interface, the benchmarks and the tavorin
// command line.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavorin_sync/tavorin_sync.h"

namespace tavorin::testkit {

// A call that came back with a non-zero status. For code 1 the text is the
// SyncError's display text; for code 2 the library's message.
class SyncCallError : public std::runtime_error {
 public:
  SyncCallError(int code, int variant, const std::string& text)
      : std::runtime_error(text), code_(code), variant_(variant) {}
  int code() const { return code_; }
  // The SyncError variant index (1 Failed ... 5 OldVersion); 0 unless code 1.
  int variant() const { return variant_; }

 private:
  int code_;
  int variant_;
};

// A zeroed status, as every call starts with.
inline TavorinCallStatus fresh_status() { return TavorinCallStatus{TAVORIN_STATUS_OK, {0, 0, nullptr}}; }

class SyncLibrary {
 public:
  // Loads the library at `path`; throws std::runtime_error with the loader's
  // message. It stays loaded until the process ends: its threads do.
  explicit SyncLibrary(const std::string& path);
  SyncLibrary(const SyncLibrary&) = delete;
  SyncLibrary& operator=(const SyncLibrary&) = delete;

  const std::string& path() const { return path_; }

  // An exported symbol, or null when the library lacks it.
  void* find(std::string_view name) const;
  // An exported symbol; throws std::runtime_error when it is missing.
  void* symbol(std::string_view name) const;
  // An exported function; throws std::runtime_error when it is missing.
  template <class Signature>
  Signature* fn(std::string_view name) const {
    return reinterpret_cast<Signature*>(symbol(name));
  }

  // Buffer helpers through the library's own buffer functions.
  TavorinSyncBuffer buffer_from(std::string_view bytes) const;
  // Copies a buffer the caller owns and frees it.
  std::vector<uint8_t> take(TavorinSyncBuffer buffer) const;
  std::string take_string(TavorinSyncBuffer buffer) const;
  // Frees a buffer the caller owns, for one read where it stands.
  void free_buffer(TavorinSyncBuffer buffer) const;

  // Throws SyncCallError for a failed status (and frees its error_buf).
  void check(TavorinCallStatus& status) const;

 private:
  std::string path_;
  void* handle_;
};

}  // namespace tavorin::testkit
