#include "testkit/sync_library.h"

#include "testkit/host_codec.h"
#include "testkit/library_loader.h"

namespace tavorin::testkit {

SyncLibrary::SyncLibrary(const std::string& path) : path_(path), handle_(load_library(path)) {}

void* SyncLibrary::find(std::string_view name) const { return find_symbol(handle_, std::string(name)); }

void* SyncLibrary::symbol(std::string_view name) const {
  void* symbol = find(name);
  if (symbol == nullptr) throw std::runtime_error("the sync library lacks " + std::string(name));
  return symbol;
}

TavorinSyncBuffer SyncLibrary::buffer_from(std::string_view bytes) const {
  auto from_bytes = fn<TavorinSyncBuffer(TavorinHostBytes, TavorinCallStatus*)>("ffi_tavorin_sync_buffer_from_bytes");
  TavorinCallStatus status = fresh_status();
  TavorinSyncBuffer buffer =
      from_bytes({static_cast<int32_t>(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data())}, &status);
  check(status);
  return buffer;
}

std::vector<uint8_t> SyncLibrary::take(TavorinSyncBuffer buffer) const {
  std::vector<uint8_t> bytes(buffer.data, buffer.data + buffer.length);
  free_buffer(buffer);
  return bytes;
}

void SyncLibrary::free_buffer(TavorinSyncBuffer buffer) const {
  TavorinCallStatus status = fresh_status();
  fn<void(TavorinSyncBuffer, TavorinCallStatus*)>("ffi_tavorin_sync_buffer_free")(buffer, &status);
}

std::string SyncLibrary::take_string(TavorinSyncBuffer buffer) const {
  std::vector<uint8_t> bytes = take(buffer);
  return std::string(bytes.begin(), bytes.end());
}

void SyncLibrary::check(TavorinCallStatus& status) const {
  if (status.code == TAVORIN_STATUS_OK) return;
  int code = status.code;
  std::string details = take_string(status.error_buf);
  status = fresh_status();
  if (code == TAVORIN_STATUS_ERROR) {
    SyncErrorValue error = decode_sync_error(details);
    throw SyncCallError(code, error.variant, error.display());
  }
  throw SyncCallError(code, 0, code == TAVORIN_STATUS_CANCELLED ? "cancelled" : details);
}

}  // namespace tavorin::testkit
