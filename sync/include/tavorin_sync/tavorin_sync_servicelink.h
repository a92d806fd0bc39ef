/* tavorin_sync: ServiceLink, local TCP ports on 127.0.0.1 whose connections
 * reach services on the peer network. The rules at the top of tavorin_sync.h
 * and tavorin_sync_async.h apply; start and port are asynchronous (futures of
 * u64 and u16), the others synchronous. Declared errors are SyncError.
 */
#ifndef TAVORIN_SYNC_SERVICELINK_H
#define TAVORIN_SYNC_SERVICELINK_H

#include "tavorin_sync/tavorin_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

/* secret_key: serialised sequence of 32 bytes. Future of a ServiceLink handle;
 * another length fails with Failed "a secret key is 32 bytes". */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_fn_constructor_servicelink_start(TavorinSyncBuffer secret_key);
/* address: PeerAddress JSON (raw UTF-8), kept for the service it names. */
TAVORIN_SYNC_EXPORT void tavorin_sync_fn_method_servicelink_add_service_address(uint64_t self,
                                                                                TavorinSyncBuffer address,
                                                                                TavorinCallStatus* status);
/* The link's own endpoint id, 64 lower-case hexadecimal digits. */
TAVORIN_SYNC_EXPORT TavorinSyncBuffer tavorin_sync_fn_method_servicelink_device_id(uint64_t self,
                                                                                   TavorinCallStatus* status);
/* service: endpoint id text. Future of u16, the local port for that service;
 * a text that is not a device id fails with Failed "not a device id". */
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_fn_method_servicelink_port(uint64_t self, TavorinSyncBuffer service);
TAVORIN_SYNC_EXPORT uint64_t tavorin_sync_fn_clone_servicelink(uint64_t handle);
TAVORIN_SYNC_EXPORT void tavorin_sync_fn_free_servicelink(uint64_t handle, TavorinCallStatus* status);

#ifdef __cplusplus
}
#endif

#endif
