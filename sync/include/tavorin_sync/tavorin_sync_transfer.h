/* tavorin_sync: song downloads of SyncNode.
 *
 * The rules of tavorin_sync.h and tavorin_sync_async.h apply. `self` is a
 * consumed SyncNode reference (clone first); peer, song_id and dest are raw
 * UTF-8 strings; progress is a TransferProgress handle, released once the
 * download is over. Both return a future of the void family whose
 * SyncError arrives through complete. A cancelled or freed future stops
 * only the waiting: the download runs to its end and leaves its files as a
 * finished one would.
 */
#ifndef TAVORIN_SYNC_TRANSFER_H
#define TAVORIN_SYNC_TRANSFER_H

#include "tavorin_sync/tavorin_sync_async.h"

#ifdef __cplusplus
extern "C" {
#endif

/* From one of this account's own devices ("tavorin/sync/1"). */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_fn_method_syncnode_fetch_song(uint64_t self, TavorinSyncBuffer peer,
                                                                       TavorinSyncBuffer song_id,
                                                                       TavorinSyncBuffer dest, uint64_t progress);
/* From a friend's device that shares the song ("tavorin/share/1"). */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_fn_method_syncnode_fetch_shared_song(uint64_t self, TavorinSyncBuffer peer,
                                                                              TavorinSyncBuffer song_id,
                                                                              TavorinSyncBuffer dest,
                                                                              uint64_t progress);

#ifdef __cplusplus
}
#endif

#endif
