/*
 * Loads the sync library and turns its C calls into C++ values and exceptions. Exports are looked
 * up by name, arguments go in as buffers the library itself allocates, and results are copied out
 * and released through take. A failed status goes through check, which decodes the error buffer
 * and throws SyncCallError. Function pointers found here depend on the open handle, so they must
 * not outlive the SyncLibrary.
 */
#include "sync_library.h"

#include <dlfcn.h>

#include <cstring>

namespace tavorin::cli {
namespace {

// The value is big-endian: bytes 00 00 01 02 give 258.
uint32_t read_u32(const std::vector<uint8_t>& wire, size_t at) {
  if (wire.size() < at + 4) throw std::runtime_error("a serialised value cut short");
  return (uint32_t{wire[at]} << 24) | (uint32_t{wire[at + 1]} << 16) | (uint32_t{wire[at + 2]} << 8) | wire[at + 3];
}

}  // namespace

// RTLD_NOW makes an unresolved function fail here instead of in the middle of a later call.
SyncLibrary::SyncLibrary(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load the sync library: ") + dlerror());
}

// The handle can't be null here: a constructor that throws leaves no object to destroy.
SyncLibrary::~SyncLibrary() { dlclose(handle_); }

std::string SyncLibrary::path_from_arguments(int& argc, char** argv) {
#ifdef TAVORIN_SYNC_LIBRARY
  std::string path = TAVORIN_SYNC_LIBRARY;
#else
  std::string path = "libtavorin_sync.so";
#endif
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--library") != 0) continue;
    if (i + 1 >= argc) throw std::runtime_error("--library needs a path");
    path = argv[i + 1];
    // With argc 5 and i 1, arguments 3 and 4 move to 1 and 2, the closing null to 3, and argc
    // becomes 3.
    for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    break;
  }
  return path;
}

void* SyncLibrary::find(const char* name) const { return dlsym(handle_, name); }

void* SyncLibrary::require(const char* name) const {
  void* symbol = find(name);
  if (symbol == nullptr) throw std::runtime_error(std::string("the sync library lacks ") + name);
  return symbol;
}

TavorinSyncBuffer SyncLibrary::buffer_from(std::string_view bytes) const {
  auto from_bytes = function<TavorinSyncBuffer(TavorinHostBytes, TavorinCallStatus*)>(
      "ffi_tavorin_sync_buffer_from_bytes");
  TavorinCallStatus status = fresh_status();
  TavorinSyncBuffer buffer =
      from_bytes({static_cast<int32_t>(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data())}, &status);
  check(status);
  return buffer;
}

// The status of the free is not passed to check, which itself relies on take.
std::vector<uint8_t> SyncLibrary::take(TavorinSyncBuffer buffer) const {
  auto free_buffer = function<void(TavorinSyncBuffer, TavorinCallStatus*)>("ffi_tavorin_sync_buffer_free");
  std::vector<uint8_t> bytes(buffer.data, buffer.data + buffer.length);
  TavorinCallStatus status = fresh_status();
  free_buffer(buffer, &status);
  return bytes;
}

std::string SyncLibrary::take_string(TavorinSyncBuffer buffer) const {
  std::vector<uint8_t> bytes = take(buffer);
  return std::string(bytes.begin(), bytes.end());
}

void SyncLibrary::check(TavorinCallStatus& status) const {
  if (status.code == TAVORIN_STATUS_OK) return;
  int code = status.code;
  std::vector<uint8_t> details = take(status.error_buf);
  // The old status still points at the buffer take has just freed; resetting it keeps the caller
  // from using that again.
  status = fresh_status();
  if (code == TAVORIN_STATUS_ERROR) {
    int variant = 0;
    std::string display = sync_error_display(details, &variant);
    throw SyncCallError(code, variant, display);
  }
  std::string text(details.begin(), details.end());
  throw SyncCallError(code, 0, code == TAVORIN_STATUS_CANCELLED ? "cancelled" : text);
}

// The count must match exactly: 00 00 00 02 needs 6 bytes in all.
std::vector<uint8_t> lift_bytes(const std::vector<uint8_t>& wire) {
  uint32_t count = read_u32(wire, 0);
  if (count > 0x7FFFFFFF || wire.size() != 4 + size_t{count}) throw std::runtime_error("not a serialised byte sequence");
  return std::vector<uint8_t>(wire.begin() + 4, wire.end());
}

std::string sync_error_display(const std::vector<uint8_t>& wire, int* variant) {
  *variant = static_cast<int>(read_u32(wire, 0));
  switch (*variant) {
    case 1: {
      // Variant 1 carries its own text, with the length at offset 4 and the bytes from 8, so "abc"
      // makes 11 bytes in all.
      uint32_t length = read_u32(wire, 4);
      if (wire.size() != 8 + size_t{length}) throw std::runtime_error("not a serialised SyncError");
      return std::string(wire.begin() + 8, wire.end());
    }
    case 2: return "that device can't be reached";
    case 3: return "that device doesn't allow this one";
    case 4: return "that device doesn't have this song";
    case 5: return "that device's app is from before sharing";
    default: throw std::runtime_error("not a serialised SyncError");
  }
}

}  // namespace tavorin::cli
