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

/* Marks every export. A build may define it first (tools that read the
 * declarations do). */
#ifndef TAVORIN_SYNC_EXPORT
#  if defined(_WIN32)
#    if defined(TAVORIN_SYNC_BUILDING)
#      define TAVORIN_SYNC_EXPORT __declspec(dllexport)
#    else
#      define TAVORIN_SYNC_EXPORT __declspec(dllimport)
#    endif
#  else
#    define TAVORIN_SYNC_EXPORT __attribute__((visibility("default")))
#  endif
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

/* ---- Buffers ---------------------------------------------------------- */

/* A new buffer of `size` zero bytes: capacity = length = size. */
TAVORIN_SYNC_EXPORT TavorinSyncBuffer ffi_tavorin_sync_buffer_alloc(uint64_t size, TavorinCallStatus* status);

/* A new buffer holding a copy of `bytes` (which stay the caller's).
 * A negative length, or null data with a nonzero length, is code 2. */
TAVORIN_SYNC_EXPORT TavorinSyncBuffer ffi_tavorin_sync_buffer_from_bytes(TavorinHostBytes bytes,
                                                                          TavorinCallStatus* status);

/* Takes `buf` and returns it, possibly moved, with capacity of at least
 * length + additional and the same contents. */
TAVORIN_SYNC_EXPORT TavorinSyncBuffer ffi_tavorin_sync_buffer_reserve(TavorinSyncBuffer buf, uint64_t additional,
                                                                       TavorinCallStatus* status);

/* Releases `buf`. */
TAVORIN_SYNC_EXPORT void ffi_tavorin_sync_buffer_free(TavorinSyncBuffer buf, TavorinCallStatus* status);

/* ---- Contract ----------------------------------------------------------- */

/* The interface contract version the library implements: 30. */
TAVORIN_SYNC_EXPORT uint32_t ffi_tavorin_sync_contract_version(void);

/* One constant per method tagging its signature; bindings compare them with
 * the values they were generated for. */
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_constructor_servicelink_start(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_constructor_syncnode_start(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_func_generate_secret_key(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_func_hash_file(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_servicelink_add_service_address(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_servicelink_device_id(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_servicelink_port(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_songprovider_catalog(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_songprovider_is_allowed(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_songprovider_log(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_songprovider_shared_song_file(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_songprovider_song_details(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_songprovider_song_file(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_songprovider_sources(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_syncnode_add_peer_address(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_syncnode_address(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_syncnode_connection_kind(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_syncnode_fetch_catalog(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_syncnode_fetch_details(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_syncnode_fetch_shared_song(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_syncnode_fetch_song(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_syncnode_fetch_sources(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_syncnode_node_id(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_syncnode_shutdown(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_syncnode_wait_until_online(void);
TAVORIN_SYNC_EXPORT uint16_t tavorin_sync_checksum_method_transferprogress_on_progress(void);

/* ---- Free functions ----------------------------------------------------- */

/* A new device secret key: a serialised sequence of 32 random bytes. */
TAVORIN_SYNC_EXPORT TavorinSyncBuffer tavorin_sync_fn_func_generate_secret_key(TavorinCallStatus* status);

/* The BLAKE3 hash of the file at `path` (raw UTF-8) as 64 lower-case hex
 * digits (raw UTF-8 result). Declared error: SyncError Failed with the file
 * error's text. */
TAVORIN_SYNC_EXPORT TavorinSyncBuffer tavorin_sync_fn_func_hash_file(TavorinSyncBuffer path,
                                                                      TavorinCallStatus* status);

/* ---- Interface description ---------------------------------------------
 * One NUL-terminated UTF-8 JSON document per item of the interface, for the
 * host's binding generator; sync/README.md describes the layout. */
#define TAVORIN_SYNC_DESCRIPTION(name) TAVORIN_SYNC_EXPORT extern const char name[];
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_namespace)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_func_generate_secret_key)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_func_hash_file)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_object_syncnode)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_constructor_syncnode_start)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_method_syncnode_add_peer_address)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_method_syncnode_address)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_method_syncnode_connection_kind)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_method_syncnode_fetch_catalog)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_method_syncnode_fetch_details)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_method_syncnode_fetch_shared_song)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_method_syncnode_fetch_song)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_method_syncnode_fetch_sources)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_method_syncnode_node_id)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_method_syncnode_shutdown)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_method_syncnode_wait_until_online)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_object_servicelink)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_constructor_servicelink_start)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_method_servicelink_add_service_address)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_method_servicelink_device_id)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_method_servicelink_port)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_record_songentry)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_record_sourceentry)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_error_syncerror)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_callback_songprovider)
TAVORIN_SYNC_DESCRIPTION(tavorin_sync_meta_callback_transferprogress)
#undef TAVORIN_SYNC_DESCRIPTION

#ifdef __cplusplus
}
#endif

#endif /* TAVORIN_SYNC_H */
