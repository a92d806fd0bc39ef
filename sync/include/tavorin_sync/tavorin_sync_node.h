/* tavorin_sync: SyncNode, this device on the peer network.
 *
 * The rules of tavorin_sync.h and tavorin_sync_async.h apply. `self` is a
 * consumed SyncNode reference (clone first). Asynchronous methods return a
 * future handle of the family named beside them; their SyncError, when they
 * declare one, arrives through the future's complete.
 */
#ifndef TAVORIN_SYNC_NODE_H
#define TAVORIN_SYNC_NODE_H

#include "tavorin_sync/tavorin_sync_async.h"

#ifdef __cplusplus
extern "C" {
#endif

/* future u64: a running SyncNode. secret_key is a serialised byte sequence;
 * provider a SongProvider handle. */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_fn_constructor_syncnode_start(TavorinSyncBuffer secret_key,
                                                                       uint64_t provider);
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_fn_clone_syncnode(uint64_t handle);
TAVORIN_SYNC_EXPORT void tavorin_sync_fn_free_syncnode(uint64_t handle, TavorinCallStatus* status);

/* Raw UTF-8: the node's id; its PeerAddress JSON. */
TAVORIN_SYNC_EXPORT TavorinSyncBuffer tavorin_sync_fn_method_syncnode_node_id(uint64_t self, TavorinCallStatus* status);
TAVORIN_SYNC_EXPORT TavorinSyncBuffer tavorin_sync_fn_method_syncnode_address(uint64_t self, TavorinCallStatus* status);
TAVORIN_SYNC_EXPORT void tavorin_sync_fn_method_syncnode_add_peer_address(uint64_t self, TavorinSyncBuffer address,
                                                                         TavorinCallStatus* status);

/* future buffer: serialised optional string. */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_fn_method_syncnode_connection_kind(uint64_t self, TavorinSyncBuffer peer);
/* future i8. */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_fn_method_syncnode_wait_until_online(uint64_t self, uint32_t seconds);
/* future void. */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_fn_method_syncnode_shutdown(uint64_t self);
/* future buffer: serialised sequence of SongEntry. */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_fn_method_syncnode_fetch_catalog(uint64_t self, TavorinSyncBuffer peer);
/* future buffer: raw UTF-8 details JSON. */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_fn_method_syncnode_fetch_details(uint64_t self, TavorinSyncBuffer peer,
                                                                          TavorinSyncBuffer song_id);
/* future buffer: serialised sequence of SourceEntry. */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_fn_method_syncnode_fetch_sources(uint64_t self, TavorinSyncBuffer peer);

#ifdef __cplusplus
}
#endif

#endif
