/* tavorin_sync: asynchronous calls and the host's callback interfaces.
 *
 * Futures. An asynchronous export returns a u64 future handle at once; its
 * work starts at the first poll and runs on the library's background runtime,
 * never on the caller's thread. For each result type there are four
 * functions, named by a suffix (u8 i8 u16 i16 u32 i32 u64 i64 f32 f64 buffer
 * void); use the family of the method's result type.
 *   poll(handle, callback, callback_data): the callback is called exactly once
 *     per poll, with TAVORIN_POLL_READY (call complete next) or
 *     TAVORIN_POLL_AGAIN (poll again). It runs either inside poll or cancel,
 *     before they return, or later on a library thread, so it must be safe on
 *     any thread and must not block. Do not poll one future from two threads
 *     at once.
 *   complete(handle, status): the result; a failure is written to status as
 *     for a synchronous call. If the call was cancelled, is not ready yet, or
 *     its result was already taken: TAVORIN_STATUS_CANCELLED, zeroed result.
 *   cancel(handle): stops the waiting (a stored callback gets
 *     TAVORIN_POLL_READY); a result already there is kept. Any time before
 *     complete, from any thread. All twelve are the same function.
 *   free(handle): consumes the handle; the background work, if started, runs
 *     to its end and its result is discarded. Never concurrent with another
 *     call on the same handle.
 * Poll, complete and cancel do not consume the handle.
 *
 * Callback interfaces. The host implements SongProvider and TransferProgress
 * by registering a function table for each (the pointer is kept, not copied:
 * the table must stay valid and unchanged while the library may use it) and
 * passing odd u64 handles of its own. The library calls a handle's free entry
 * exactly once, when it no longer needs the object. Each method entry takes
 * the handle, its arguments (buffers the host then owns), a pointer for the
 * return value (zeroed before the call) and a status the host fills on
 * failure; a buffer written to out_return or error_buf is taken over by the
 * library. Entries may be called from any library thread, several at once.
 */
#ifndef TAVORIN_SYNC_ASYNC_H
#define TAVORIN_SYNC_ASYNC_H

#include "tavorin_sync/tavorin_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { TAVORIN_POLL_READY = 0, TAVORIN_POLL_AGAIN = 1 };

typedef void (*TavorinContinuationCallback)(uint64_t callback_data, int8_t poll_code);

#define TAVORIN_SYNC_FUTURE_FAMILY(suffix, result_type)                                          \
  TAVORIN_SYNC_EXPORT void ffi_tavorin_sync_future_poll_##suffix(                               \
      uint64_t handle, TavorinContinuationCallback callback, uint64_t callback_data);           \
  TAVORIN_SYNC_EXPORT result_type ffi_tavorin_sync_future_complete_##suffix(uint64_t handle,    \
                                                                            TavorinCallStatus* status); \
  TAVORIN_SYNC_EXPORT void ffi_tavorin_sync_future_cancel_##suffix(uint64_t handle);            \
  TAVORIN_SYNC_EXPORT void ffi_tavorin_sync_future_free_##suffix(uint64_t handle);

TAVORIN_SYNC_FUTURE_FAMILY(u8, uint8_t)
TAVORIN_SYNC_FUTURE_FAMILY(i8, int8_t)
TAVORIN_SYNC_FUTURE_FAMILY(u16, uint16_t)
TAVORIN_SYNC_FUTURE_FAMILY(i16, int16_t)
TAVORIN_SYNC_FUTURE_FAMILY(u32, uint32_t)
TAVORIN_SYNC_FUTURE_FAMILY(i32, int32_t)
TAVORIN_SYNC_FUTURE_FAMILY(u64, uint64_t)
TAVORIN_SYNC_FUTURE_FAMILY(i64, int64_t)
TAVORIN_SYNC_FUTURE_FAMILY(f32, float)
TAVORIN_SYNC_FUTURE_FAMILY(f64, double)
TAVORIN_SYNC_FUTURE_FAMILY(buffer, TavorinSyncBuffer)
TAVORIN_SYNC_FUTURE_FAMILY(void, void)
#undef TAVORIN_SYNC_FUTURE_FAMILY

/* SongProvider's table: free, clone, then the methods in this order. */
typedef struct TavorinSongProviderVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*catalog)(uint64_t handle, TavorinSyncBuffer* out_return, TavorinCallStatus* status);
  void (*sources)(uint64_t handle, TavorinSyncBuffer* out_return, TavorinCallStatus* status);
  void (*song_file)(uint64_t handle, TavorinSyncBuffer song_id, TavorinSyncBuffer* out_return,
                    TavorinCallStatus* status);
  void (*is_allowed)(uint64_t handle, TavorinSyncBuffer peer, int8_t* out_return, TavorinCallStatus* status);
  void (*shared_song_file)(uint64_t handle, TavorinSyncBuffer peer, TavorinSyncBuffer song_id,
                           TavorinSyncBuffer* out_return, TavorinCallStatus* status);
  void (*song_details)(uint64_t handle, TavorinSyncBuffer song_id, TavorinSyncBuffer* out_return,
                       TavorinCallStatus* status);
  void (*log)(uint64_t handle, TavorinSyncBuffer line, uint8_t* out_return, TavorinCallStatus* status);
} TavorinSongProviderVTable;

/* TransferProgress's table. */
typedef struct TavorinTransferProgressVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*on_progress)(uint64_t handle, uint64_t received, uint64_t total, uint8_t* out_return,
                      TavorinCallStatus* status);
} TavorinTransferProgressVTable;

/* Register before the first host object of that interface is passed in;
 * registering again replaces the table for every later call. */
TAVORIN_SYNC_EXPORT void tavorin_sync_fn_init_callback_vtable_songprovider(const TavorinSongProviderVTable* vtable);
TAVORIN_SYNC_EXPORT void tavorin_sync_fn_init_callback_vtable_transferprogress(
    const TavorinTransferProgressVTable* vtable);

/* The callback interfaces' methods, for driving a SongProvider or
 * TransferProgress object through its handle (each consumes one reference;
 * an odd handle is the host's own object and is called through its table). */
TAVORIN_SYNC_EXPORT TavorinSyncBuffer tavorin_sync_fn_method_songprovider_catalog(uint64_t self,
                                                                                  TavorinCallStatus* status);
TAVORIN_SYNC_EXPORT TavorinSyncBuffer tavorin_sync_fn_method_songprovider_sources(uint64_t self,
                                                                                  TavorinCallStatus* status);
TAVORIN_SYNC_EXPORT TavorinSyncBuffer tavorin_sync_fn_method_songprovider_song_file(uint64_t self,
                                                                                    TavorinSyncBuffer song_id,
                                                                                    TavorinCallStatus* status);
TAVORIN_SYNC_EXPORT int8_t tavorin_sync_fn_method_songprovider_is_allowed(uint64_t self, TavorinSyncBuffer peer,
                                                                          TavorinCallStatus* status);
TAVORIN_SYNC_EXPORT TavorinSyncBuffer tavorin_sync_fn_method_songprovider_shared_song_file(
    uint64_t self, TavorinSyncBuffer peer, TavorinSyncBuffer song_id, TavorinCallStatus* status);
TAVORIN_SYNC_EXPORT TavorinSyncBuffer tavorin_sync_fn_method_songprovider_song_details(uint64_t self,
                                                                                       TavorinSyncBuffer song_id,
                                                                                       TavorinCallStatus* status);
TAVORIN_SYNC_EXPORT void tavorin_sync_fn_method_songprovider_log(uint64_t self, TavorinSyncBuffer line,
                                                                 TavorinCallStatus* status);
TAVORIN_SYNC_EXPORT void tavorin_sync_fn_method_transferprogress_on_progress(uint64_t self, uint64_t received,
                                                                             uint64_t total,
                                                                             TavorinCallStatus* status);

/* Clone: increments a library object's count and returns the same handle
 * (the same function for every object type; an optional second argument is
 * ignored). Free: drops one reference to a library-side callback object. */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_fn_clone_songprovider(uint64_t handle);
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_fn_clone_transferprogress(uint64_t handle);
TAVORIN_SYNC_EXPORT void tavorin_sync_fn_free_songprovider(uint64_t handle, TavorinCallStatus* status);
TAVORIN_SYNC_EXPORT void tavorin_sync_fn_free_transferprogress(uint64_t handle, TavorinCallStatus* status);

#ifdef __cplusplus
}
#endif

#endif /* TAVORIN_SYNC_ASYNC_H */
