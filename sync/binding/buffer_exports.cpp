// The buffer functions of the C interface.
#include <span>
#include <string>

#include "binding/boundary.h"
#include "binding/buffer.h"
#include "tavorin_sync/tavorin_sync.h"

using namespace tavorin::binding;

namespace {

// Gives a view of the host's bytes without copying or taking them over. Null data passes only with
// length 0, as an empty span.
std::span<const uint8_t> checked_host_bytes(TavorinHostBytes bytes) {
  // Tested before the cast below, which would turn -1 into the largest size_t.
  if (bytes.length < 0) {
    throw std::invalid_argument("host bytes with a negative length (" + std::to_string(bytes.length) + ")");
  }
  if (bytes.data == nullptr && bytes.length != 0) {
    throw std::invalid_argument("host bytes with null data and a nonzero length");
  }
  return std::span<const uint8_t>(bytes.data, static_cast<size_t>(bytes.length));
}

}  // namespace

TavorinSyncBuffer ffi_tavorin_sync_buffer_alloc(uint64_t size, TavorinCallStatus* status) {
  return call_sync(status, [&] { return allocate_buffer(size); });
}

TavorinSyncBuffer ffi_tavorin_sync_buffer_from_bytes(TavorinHostBytes bytes, TavorinCallStatus* status) {
  return call_sync(status, [&] { return make_buffer(checked_host_bytes(bytes)); });
}

TavorinSyncBuffer ffi_tavorin_sync_buffer_reserve(TavorinSyncBuffer buf, uint64_t additional,
                                                  TavorinCallStatus* status) {
  // buf is consumed even when growing it fails, so the host must go on with the returned buffer,
  // zeroed on failure, and never touch buf again.
  return call_sync(status, [&] { return reserve_buffer(buf, additional); });
}

// The temporary owner lives to the end of its statement, so the check reads the counts before the
// memory goes.
void ffi_tavorin_sync_buffer_free(TavorinSyncBuffer buf, TavorinCallStatus* status) {
  // An inconsistent buffer is reported, and its memory released all the same.
  call_sync(status, [&] { OwnedBuffer(buf).checked_bytes(); });
}
