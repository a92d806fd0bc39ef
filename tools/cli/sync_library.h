// The sync library as the host's generated bindings see it: loaded with
// dlopen, exports resolved by name, every call made with a zeroed status, and
// results lifted from their buffers on this side. Subcommands that talk to
// tavorin_sync go through this class only.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavorin_sync/tavorin_sync.h"

namespace tavorin::cli {

// A call that came back with a non-zero status. For code 1 the error is the
// library's SyncError, kept with its display text; for code 2 the text is the
// library's message.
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

class SyncLibrary {
 public:
  // Loads the library; throws std::runtime_error with the loader's message.
  explicit SyncLibrary(const std::string& path);
  ~SyncLibrary();
  SyncLibrary(const SyncLibrary&) = delete;
  SyncLibrary& operator=(const SyncLibrary&) = delete;

  // The path built in (TAVORIN_SYNC_LIBRARY), or the value of a
  // `--library PATH` option, which is then removed from argv.
  static std::string path_from_arguments(int& argc, char** argv);

  // An exported symbol, or null when the library lacks it.
  void* find(const char* name) const;
  // An exported function; throws std::runtime_error when it is missing.
  template <class Signature>
  Signature* function(const char* name) const {
    return reinterpret_cast<Signature*>(require(name));
  }

  // Buffer helpers through the library's own buffer functions.
  TavorinSyncBuffer buffer_from(std::string_view bytes) const;
  // Copies a buffer the caller owns and frees it.
  std::vector<uint8_t> take(TavorinSyncBuffer buffer) const;
  std::string take_string(TavorinSyncBuffer buffer) const;

  // Throws SyncCallError for a failed status (and frees its error_buf).
  void check(TavorinCallStatus& status) const;

 private:
  void* require(const char* name) const;
  void* handle_;
};

// A zeroed status, as every call starts with.
inline TavorinCallStatus fresh_status() { return TavorinCallStatus{TAVORIN_STATUS_OK, {0, 0, nullptr}}; }

// Lifting on the host's side: a serialised sequence of bytes.
std::vector<uint8_t> lift_bytes(const std::vector<uint8_t>& wire);

// The display text of a serialised SyncError, and its variant index.
std::string sync_error_display(const std::vector<uint8_t>& wire, int* variant);

}  // namespace tavorin::cli
