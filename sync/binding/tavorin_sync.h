/* tavorin_sync: the exported C interface of the sync library.
 *
 * Rules that every export below follows (they are not restated per function):
 *
 * Calls. Every export uses the platform's C calling convention and may be
 * called from any thread, concurrently. Nothing ever unwinds into the caller:
 * a synchronous export reports failure through its last argument, a
 * `TavorinCallStatus*` that the caller zeroes (code 0, empty error_buf) before
 * the call; the library writes it only on failure.
 *   code 1 (TAVORIN_STATUS_ERROR): the declared error, a serialised SyncError,
 *          is in error_buf.
 *   code 2 (TAVORIN_STATUS_UNEXPECTED): error_buf holds a UTF-8 message.
 *   code 3 (TAVORIN_STATUS_CANCELLED): only from future completion.
 * On codes 1 and 2 the caller owns error_buf and frees it with
 * ffi_tavorin_sync_buffer_free; the return value is zeroed and meaningless.
 *
 * Buffers. A TavorinSyncBuffer is memory of the library's allocator. A buffer
 * passed as an argument is consumed by the library; a buffer returned (or put
 * in error_buf) belongs to the caller, who frees it or passes it back. In host
 * callbacks the roles reverse. Top-level string arguments and results are raw
 * UTF-8 bytes; every other value is serialised (big-endian, i32 lengths).
 *
 * Handles. Objects cross as u64 handles to reference-counted objects. Every
 * method and free export consumes one reference: clone first, pass the clone.
 * Library handles are even; host callback objects are odd handles.
 */
#ifndef TAVORIN_SYNC_H
#define TAVORIN_SYNC_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(TAVORIN_SYNC_BUILDING)
#    define TAVORIN_SYNC_EXPORT __declspec(dllexport)
#  else
#    define TAVORIN_SYNC_EXPORT __declspec(dllimport)
#  endif
#else
#  define TAVORIN_SYNC_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavorinSyncBuffer {
  uint64_t capacity;
  uint64_t length;
  uint8_t* data;
} TavorinSyncBuffer;

typedef struct TavorinHostBytes {
  int32_t length;
  const uint8_t* data;
} TavorinHostBytes;

enum {
  TAVORIN_STATUS_OK = 0,
  TAVORIN_STATUS_ERROR = 1,
  TAVORIN_STATUS_UNEXPECTED = 2,
  TAVORIN_STATUS_CANCELLED = 3
};

typedef struct TavorinCallStatus {
  int8_t code;
  TavorinSyncBuffer error_buf;
} TavorinCallStatus;

#ifdef __cplusplus
}
#endif

#endif /* TAVORIN_SYNC_H */
