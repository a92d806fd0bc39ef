// The contract version and the per-method checksums. The values tag the
// signatures the host's bindings were generated for; they only change together
// with those signatures.
#include "tavorin_sync/tavorin_sync.h"

// Answers queries about the interface with constants: one function for the version and one for
// each listed constructor, function and method. They keep no state and take no status, so they can
// be called in any order and from any thread.
uint32_t ffi_tavorin_sync_contract_version(void) { return 30; }

// Defines one function per use, pasting the item onto the name: (func_hash_file, 15269) gives
// tavorin_sync_checksum_func_hash_file(), which returns 15269. The value has to fit in 16 bits,
// since a larger one would be cut down on return. Uses need no semicolon because the expansion
// ends with the function's body.
#define TAVORIN_CHECKSUM(item, value) \
  uint16_t tavorin_sync_checksum_##item(void) { return value; }

TAVORIN_CHECKSUM(constructor_servicelink_start, 55883)
TAVORIN_CHECKSUM(constructor_syncnode_start, 62948)
TAVORIN_CHECKSUM(func_generate_secret_key, 50908)
TAVORIN_CHECKSUM(func_hash_file, 15269)
TAVORIN_CHECKSUM(method_servicelink_add_service_address, 50646)
TAVORIN_CHECKSUM(method_servicelink_device_id, 11974)
TAVORIN_CHECKSUM(method_servicelink_port, 13131)
TAVORIN_CHECKSUM(method_songprovider_catalog, 63481)
TAVORIN_CHECKSUM(method_songprovider_is_allowed, 4785)
TAVORIN_CHECKSUM(method_songprovider_log, 29840)
TAVORIN_CHECKSUM(method_songprovider_shared_song_file, 56888)
TAVORIN_CHECKSUM(method_songprovider_song_details, 64933)
TAVORIN_CHECKSUM(method_songprovider_song_file, 17028)
TAVORIN_CHECKSUM(method_songprovider_sources, 36954)
TAVORIN_CHECKSUM(method_syncnode_add_peer_address, 64221)
TAVORIN_CHECKSUM(method_syncnode_address, 44104)
TAVORIN_CHECKSUM(method_syncnode_connection_kind, 16887)
TAVORIN_CHECKSUM(method_syncnode_fetch_catalog, 56796)
TAVORIN_CHECKSUM(method_syncnode_fetch_details, 2605)
TAVORIN_CHECKSUM(method_syncnode_fetch_shared_song, 15171)
TAVORIN_CHECKSUM(method_syncnode_fetch_song, 22602)
TAVORIN_CHECKSUM(method_syncnode_fetch_sources, 45078)
TAVORIN_CHECKSUM(method_syncnode_node_id, 31002)
TAVORIN_CHECKSUM(method_syncnode_shutdown, 23070)
TAVORIN_CHECKSUM(method_syncnode_wait_until_online, 13245)
TAVORIN_CHECKSUM(method_transferprogress_on_progress, 2771)

#undef TAVORIN_CHECKSUM
