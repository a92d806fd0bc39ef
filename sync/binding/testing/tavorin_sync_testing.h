/* Test-only operations, exported by tavorin_sync_testing: the sync library
 * built from the same sources plus these, so that the future protocol and the
 * callback tables can be driven through the real exports before any method
 * of the interface is asynchronous. Never part of the shipped library.
 *
 * A gate is a library object (u64 handle) that holds gated tasks back until
 * it is opened. Operations borrow gate handles; they do not consume them.
 */
#ifndef TAVORIN_SYNC_TESTING_H
#define TAVORIN_SYNC_TESTING_H

#include "tavorin_sync/tavorin_sync_async.h"

#ifdef __cplusplus
extern "C" {
#endif

TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_gate_new(void);
TAVORIN_SYNC_EXPORT void tavorin_sync_test_gate_open(uint64_t gate);
/* How many gated task bodies have run to their end. */
TAVORIN_SYNC_EXPORT uint32_t tavorin_sync_test_gate_finished(uint64_t gate);
TAVORIN_SYNC_EXPORT void tavorin_sync_test_gate_free(uint64_t gate);

/* Futures that succeed with `value` once `gate` opens (0: no gate). */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_value_u8(uint64_t gate, uint8_t value);
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_value_i8(uint64_t gate, int8_t value);
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_value_u16(uint64_t gate, uint16_t value);
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_value_i16(uint64_t gate, int16_t value);
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_value_u32(uint64_t gate, uint32_t value);
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_value_i32(uint64_t gate, int32_t value);
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_value_u64(uint64_t gate, uint64_t value);
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_value_i64(uint64_t gate, int64_t value);
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_value_f32(uint64_t gate, float value);
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_value_f64(uint64_t gate, double value);
/* `text` is a top-level string; the result is its raw bytes. */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_value_buffer(uint64_t gate, TavorinSyncBuffer text);
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_value_void(uint64_t gate);

/* Like a constructor: `secret_key` is a serialised byte sequence that must be
 * 32 bytes long (else SyncError.Failed "a secret key is 32 bytes", before any
 * task); the result (future u64) is a token object handle. */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_keyed(TavorinSyncBuffer secret_key);
TAVORIN_SYNC_EXPORT int32_t tavorin_sync_test_tokens_alive(void);
TAVORIN_SYNC_EXPORT void tavorin_sync_test_token_free(uint64_t token);

/* Task bodies that end by throwing "the task gave up", for a method with
 * (declared != 0) or without a declared error. Families void, i8 (a bool),
 * buffer (a serialised optional string). */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_fault_void(int8_t declared);
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_fault_bool(int8_t declared);
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_fault_optional(int8_t declared);

/* Wakes a future as its task would: on this thread, or (from_runtime != 0)
 * from a runtime worker soon after. */
TAVORIN_SYNC_EXPORT void tavorin_sync_test_future_wake(uint64_t future, int8_t from_runtime);

/* 1 on a runtime worker, 2 on a blocking-pool thread, 0 elsewhere. */
TAVORIN_SYNC_EXPORT int8_t tavorin_sync_test_thread_kind(void);

/* A task that asks `provider` (consumed) one question the way the node does
 * and renders the answer as text (future buffer, declared error): 0 catalog
 * (song ids joined by ","), 1 sources (source ids), 2 song_file(a),
 * 3 is_allowed(a) ("true"/"false"), 4 shared_song_file(a, b),
 * 5 song_details(a) (optionals as "none" or "some:<text>"), 6 log(a) (""). */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_ask_provider(uint64_t provider, uint8_t question,
                                                            TavorinSyncBuffer a, TavorinSyncBuffer b);
/* `count` song_file questions at once, all through the one provider (future
 * void, declared error). */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_ask_provider_together(uint64_t provider, uint32_t count);
/* A task that reports progress once (future void, declared error). */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_report_progress(uint64_t progress, uint64_t received, uint64_t total);

/* A library-side SongProvider (even handle, one reference) whose catalog is
 * one song "lib-song" and whose other answers are fixed: sources one
 * "lib-source", song_file/shared_song_file/song_details some("/lib/" + id),
 * is_allowed true. */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_test_library_provider_new(void);
TAVORIN_SYNC_EXPORT int32_t tavorin_sync_test_library_providers_alive(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVORIN_SYNC_TESTING_H */
