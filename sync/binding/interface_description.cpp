// The interface description: one NUL-terminated UTF-8 JSON document per
// item of the C interface, read by the host's binding generator. sync/README.md
// describes the layout. Keep each document in step with tavorin_sync.h and the
// checksums in contract_exports.cpp (tests/interface_description_test.cpp
// checks the checksums and names).
#include "tavorin_sync/tavorin_sync.h"

// Defines one document as a global character array whose size comes from the literal, terminating
// NUL included. The extern is needed although this is a definition: a const object at namespace
// scope otherwise has internal linkage in C++, and the symbol could not be found from outside this
// file. Each document is passed as a raw string literal, which the preprocessor takes as one
// token, so its commas, quotes and line breaks don't split the macro's arguments. The macro
// supplies the final semicolon, so its uses have none.
#define TAVORIN_DESCRIBE(symbol, json) extern const char symbol[] = json;

// The root document: each entry of items is the symbol of another document below, in the same
// order, not the symbol of a C function. The entries are plain text to the compiler, so adding,
// renaming or removing a document means changing this list by hand. Callback methods have no
// entry; their checksums and slots, counted from 2, are in their interface's document. In the
// documents of asynchronous calls, future names the family that carries the result and must agree
// with FutureLowering: wait_until_online returns bool but has future i8, and start returns an
// object through u64.
TAVORIN_DESCRIBE(tavorin_sync_meta_namespace, R"json({
 "format": 1,
 "kind": "namespace",
 "name": "tavorin_sync",
 "contract_version": 30,
 "contract_version_symbol": "ffi_tavorin_sync_contract_version",
 "items": [
  "tavorin_sync_meta_func_generate_secret_key",
  "tavorin_sync_meta_func_hash_file",
  "tavorin_sync_meta_constructor_syncnode_start",
  "tavorin_sync_meta_method_syncnode_add_peer_address",
  "tavorin_sync_meta_method_syncnode_address",
  "tavorin_sync_meta_method_syncnode_connection_kind",
  "tavorin_sync_meta_method_syncnode_fetch_catalog",
  "tavorin_sync_meta_method_syncnode_fetch_details",
  "tavorin_sync_meta_method_syncnode_fetch_shared_song",
  "tavorin_sync_meta_method_syncnode_fetch_song",
  "tavorin_sync_meta_method_syncnode_fetch_sources",
  "tavorin_sync_meta_method_syncnode_node_id",
  "tavorin_sync_meta_method_syncnode_shutdown",
  "tavorin_sync_meta_method_syncnode_wait_until_online",
  "tavorin_sync_meta_constructor_servicelink_start",
  "tavorin_sync_meta_method_servicelink_add_service_address",
  "tavorin_sync_meta_method_servicelink_device_id",
  "tavorin_sync_meta_method_servicelink_port",
  "tavorin_sync_meta_object_syncnode",
  "tavorin_sync_meta_object_servicelink",
  "tavorin_sync_meta_record_songentry",
  "tavorin_sync_meta_record_sourceentry",
  "tavorin_sync_meta_error_syncerror",
  "tavorin_sync_meta_callback_songprovider",
  "tavorin_sync_meta_callback_transferprogress"
 ],
 "doc": "The sync library: one device of the peer-to-peer network of the app."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_func_generate_secret_key, R"json({
 "format": 1,
 "kind": "function",
 "name": "generate_secret_key",
 "symbol": "tavorin_sync_fn_func_generate_secret_key",
 "checksum_symbol": "tavorin_sync_checksum_func_generate_secret_key",
 "checksum": 50908,
 "async": false,
 "arguments": [],
 "returns": "bytes",
 "throws": null,
 "doc": "A new device's secret key: 32 bytes from the operating system's cryptographic random number generator."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_func_hash_file, R"json({
 "format": 1,
 "kind": "function",
 "name": "hash_file",
 "symbol": "tavorin_sync_fn_func_hash_file",
 "checksum_symbol": "tavorin_sync_checksum_func_hash_file",
 "checksum": 15269,
 "async": false,
 "arguments": [
  {
   "name": "path",
   "type": "string"
  }
 ],
 "returns": "string",
 "throws": "SyncError",
 "doc": "The BLAKE3 hash of the file at path, as 64 lower-case hexadecimal digits. Fails with the file error's text."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_constructor_syncnode_start, R"json({
 "format": 1,
 "kind": "constructor",
 "object": "SyncNode",
 "name": "start",
 "symbol": "tavorin_sync_fn_constructor_syncnode_start",
 "checksum_symbol": "tavorin_sync_checksum_constructor_syncnode_start",
 "checksum": 62948,
 "async": true,
 "future": "u64",
 "arguments": [
  {
   "name": "secret_key",
   "type": "bytes"
  },
  {
   "name": "provider",
   "type": "callback:SongProvider"
  }
 ],
 "returns": "object:SyncNode",
 "throws": "SyncError",
 "doc": "Starts this device's node with its 32-byte secret key; the provider answers other devices."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_method_syncnode_add_peer_address, R"json({
 "format": 1,
 "kind": "method",
 "object": "SyncNode",
 "name": "add_peer_address",
 "symbol": "tavorin_sync_fn_method_syncnode_add_peer_address",
 "checksum_symbol": "tavorin_sync_checksum_method_syncnode_add_peer_address",
 "checksum": 64221,
 "async": false,
 "arguments": [
  {
   "name": "address",
   "type": "string"
  }
 ],
 "returns": "void",
 "throws": "SyncError",
 "doc": "Remembers where a device can be reached (PeerAddress JSON)."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_method_syncnode_address, R"json({
 "format": 1,
 "kind": "method",
 "object": "SyncNode",
 "name": "address",
 "symbol": "tavorin_sync_fn_method_syncnode_address",
 "checksum_symbol": "tavorin_sync_checksum_method_syncnode_address",
 "checksum": 44104,
 "async": false,
 "arguments": [],
 "returns": "string",
 "throws": null,
 "doc": "This node's current PeerAddress as JSON."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_method_syncnode_connection_kind, R"json({
 "format": 1,
 "kind": "method",
 "object": "SyncNode",
 "name": "connection_kind",
 "symbol": "tavorin_sync_fn_method_syncnode_connection_kind",
 "checksum_symbol": "tavorin_sync_checksum_method_syncnode_connection_kind",
 "checksum": 16887,
 "async": true,
 "future": "buffer",
 "arguments": [
  {
   "name": "peer",
   "type": "string"
  }
 ],
 "returns": "optional<string>",
 "throws": null,
 "doc": "The network path of the connection to peer (relay or direct), absent when there is none."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_method_syncnode_fetch_catalog, R"json({
 "format": 1,
 "kind": "method",
 "object": "SyncNode",
 "name": "fetch_catalog",
 "symbol": "tavorin_sync_fn_method_syncnode_fetch_catalog",
 "checksum_symbol": "tavorin_sync_checksum_method_syncnode_fetch_catalog",
 "checksum": 56796,
 "async": true,
 "future": "buffer",
 "arguments": [
  {
   "name": "peer",
   "type": "string"
  }
 ],
 "returns": "sequence<SongEntry>",
 "throws": "SyncError",
 "doc": "The songs an own device can send."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_method_syncnode_fetch_details, R"json({
 "format": 1,
 "kind": "method",
 "object": "SyncNode",
 "name": "fetch_details",
 "symbol": "tavorin_sync_fn_method_syncnode_fetch_details",
 "checksum_symbol": "tavorin_sync_checksum_method_syncnode_fetch_details",
 "checksum": 2605,
 "async": true,
 "future": "buffer",
 "arguments": [
  {
   "name": "peer",
   "type": "string"
  },
  {
   "name": "song_id",
   "type": "string"
  }
 ],
 "returns": "string",
 "throws": "SyncError",
 "doc": "The details of one song (JSON text) from an own device."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_method_syncnode_fetch_shared_song, R"json({
 "format": 1,
 "kind": "method",
 "object": "SyncNode",
 "name": "fetch_shared_song",
 "symbol": "tavorin_sync_fn_method_syncnode_fetch_shared_song",
 "checksum_symbol": "tavorin_sync_checksum_method_syncnode_fetch_shared_song",
 "checksum": 15171,
 "async": true,
 "future": "void",
 "arguments": [
  {
   "name": "peer",
   "type": "string"
  },
  {
   "name": "song_id",
   "type": "string"
  },
  {
   "name": "dest",
   "type": "string"
  },
  {
   "name": "progress",
   "type": "callback:TransferProgress"
  }
 ],
 "returns": "void",
 "throws": "SyncError",
 "doc": "Downloads a song a friend's device shares to dest, resuming an earlier attempt."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_method_syncnode_fetch_song, R"json({
 "format": 1,
 "kind": "method",
 "object": "SyncNode",
 "name": "fetch_song",
 "symbol": "tavorin_sync_fn_method_syncnode_fetch_song",
 "checksum_symbol": "tavorin_sync_checksum_method_syncnode_fetch_song",
 "checksum": 22602,
 "async": true,
 "future": "void",
 "arguments": [
  {
   "name": "peer",
   "type": "string"
  },
  {
   "name": "song_id",
   "type": "string"
  },
  {
   "name": "dest",
   "type": "string"
  },
  {
   "name": "progress",
   "type": "callback:TransferProgress"
  }
 ],
 "returns": "void",
 "throws": "SyncError",
 "doc": "Downloads a song from an own device to dest, resuming an earlier attempt."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_method_syncnode_fetch_sources, R"json({
 "format": 1,
 "kind": "method",
 "object": "SyncNode",
 "name": "fetch_sources",
 "symbol": "tavorin_sync_fn_method_syncnode_fetch_sources",
 "checksum_symbol": "tavorin_sync_checksum_method_syncnode_fetch_sources",
 "checksum": 45078,
 "async": true,
 "future": "buffer",
 "arguments": [
  {
   "name": "peer",
   "type": "string"
  }
 ],
 "returns": "sequence<SourceEntry>",
 "throws": "SyncError",
 "doc": "The music servers an own device has connected."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_method_syncnode_node_id, R"json({
 "format": 1,
 "kind": "method",
 "object": "SyncNode",
 "name": "node_id",
 "symbol": "tavorin_sync_fn_method_syncnode_node_id",
 "checksum_symbol": "tavorin_sync_checksum_method_syncnode_node_id",
 "checksum": 31002,
 "async": false,
 "arguments": [],
 "returns": "string",
 "throws": null,
 "doc": "This device's id: 64 lower-case hexadecimal digits."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_method_syncnode_shutdown, R"json({
 "format": 1,
 "kind": "method",
 "object": "SyncNode",
 "name": "shutdown",
 "symbol": "tavorin_sync_fn_method_syncnode_shutdown",
 "checksum_symbol": "tavorin_sync_checksum_method_syncnode_shutdown",
 "checksum": 23070,
 "async": true,
 "future": "void",
 "arguments": [],
 "returns": "void",
 "throws": null,
 "doc": "Stops answering and closes the node's connections."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_method_syncnode_wait_until_online, R"json({
 "format": 1,
 "kind": "method",
 "object": "SyncNode",
 "name": "wait_until_online",
 "symbol": "tavorin_sync_fn_method_syncnode_wait_until_online",
 "checksum_symbol": "tavorin_sync_checksum_method_syncnode_wait_until_online",
 "checksum": 13245,
 "async": true,
 "future": "i8",
 "arguments": [
  {
   "name": "seconds",
   "type": "u32"
  }
 ],
 "returns": "bool",
 "throws": null,
 "doc": "Waits up to seconds for the node to be reachable; true when it is."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_constructor_servicelink_start, R"json({
 "format": 1,
 "kind": "constructor",
 "object": "ServiceLink",
 "name": "start",
 "symbol": "tavorin_sync_fn_constructor_servicelink_start",
 "checksum_symbol": "tavorin_sync_checksum_constructor_servicelink_start",
 "checksum": 55883,
 "async": true,
 "future": "u64",
 "arguments": [
  {
   "name": "secret_key",
   "type": "bytes"
  }
 ],
 "returns": "object:ServiceLink",
 "throws": "SyncError",
 "doc": "Starts a service link with its 32-byte secret key."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_method_servicelink_add_service_address, R"json({
 "format": 1,
 "kind": "method",
 "object": "ServiceLink",
 "name": "add_service_address",
 "symbol": "tavorin_sync_fn_method_servicelink_add_service_address",
 "checksum_symbol": "tavorin_sync_checksum_method_servicelink_add_service_address",
 "checksum": 50646,
 "async": false,
 "arguments": [
  {
   "name": "address",
   "type": "string"
  }
 ],
 "returns": "void",
 "throws": "SyncError",
 "doc": "Remembers where a service can be reached (PeerAddress JSON)."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_method_servicelink_device_id, R"json({
 "format": 1,
 "kind": "method",
 "object": "ServiceLink",
 "name": "device_id",
 "symbol": "tavorin_sync_fn_method_servicelink_device_id",
 "checksum_symbol": "tavorin_sync_checksum_method_servicelink_device_id",
 "checksum": 11974,
 "async": false,
 "arguments": [],
 "returns": "string",
 "throws": null,
 "doc": "This link's device id: 64 lower-case hexadecimal digits."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_method_servicelink_port, R"json({
 "format": 1,
 "kind": "method",
 "object": "ServiceLink",
 "name": "port",
 "symbol": "tavorin_sync_fn_method_servicelink_port",
 "checksum_symbol": "tavorin_sync_checksum_method_servicelink_port",
 "checksum": 13131,
 "async": true,
 "future": "u16",
 "arguments": [
  {
   "name": "service",
   "type": "string"
  }
 ],
 "returns": "u16",
 "throws": "SyncError",
 "doc": "The local TCP port on 127.0.0.1 that reaches service."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_object_syncnode, R"json({
 "format": 1,
 "kind": "object",
 "name": "SyncNode",
 "constructors": [
  "start"
 ],
 "methods": [
  "add_peer_address",
  "address",
  "connection_kind",
  "fetch_catalog",
  "fetch_details",
  "fetch_shared_song",
  "fetch_song",
  "fetch_sources",
  "node_id",
  "shutdown",
  "wait_until_online"
 ],
 "clone_symbol": "tavorin_sync_fn_clone_syncnode",
 "free_symbol": "tavorin_sync_fn_free_syncnode",
 "doc": "One device of the peer network: answers the account's devices and friends' devices and fetches from them."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_object_servicelink, R"json({
 "format": 1,
 "kind": "object",
 "name": "ServiceLink",
 "constructors": [
  "start"
 ],
 "methods": [
  "add_service_address",
  "device_id",
  "port"
 ],
 "clone_symbol": "tavorin_sync_fn_clone_servicelink",
 "free_symbol": "tavorin_sync_fn_free_servicelink",
 "doc": "Local TCP listeners on 127.0.0.1 whose connections reach services on the peer network."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_record_songentry, R"json({
 "format": 1,
 "kind": "record",
 "name": "SongEntry",
 "fields": [
  {
   "name": "song_id",
   "type": "string",
   "doc": "The song's id, the same on every device."
  },
  {
   "name": "title",
   "type": "string",
   "doc": "The song's title."
  },
  {
   "name": "artist",
   "type": "optional<string>",
   "doc": "The artist, when known."
  },
  {
   "name": "audio_hash",
   "type": "string",
   "doc": "BLAKE3 of the recording."
  },
  {
   "name": "tab_hash",
   "type": "optional<string>",
   "doc": "BLAKE3 of the tab, when the song has one."
  },
  {
   "name": "stems_version",
   "type": "optional<string>",
   "default": null,
   "doc": "Which split made the stems, as \"<model>:<id>\"."
  },
  {
   "name": "needs_split",
   "type": "bool",
   "default": false,
   "doc": "The song has no stems yet and is offered for a computer to split."
  },
  {
   "name": "details_version",
   "type": "optional<string>",
   "default": null,
   "doc": "A version of the song's details on this device."
  }
 ],
 "doc": "One song a device can send."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_record_sourceentry, R"json({
 "format": 1,
 "kind": "record",
 "name": "SourceEntry",
 "fields": [
  {
   "name": "source_id",
   "type": "string",
   "doc": "The connection's id."
  },
  {
   "name": "kind",
   "type": "string",
   "doc": "plex, jellyfin, emby, subsonic or service."
  },
  {
   "name": "name",
   "type": "string",
   "doc": "The person's name for the server."
  },
  {
   "name": "address",
   "type": "string",
   "doc": "The server's address; for a custom service, its search address."
  },
  {
   "name": "alternate_addresses",
   "type": "sequence<string>",
   "doc": "Other addresses of the same server, tried in order."
  },
  {
   "name": "download_address",
   "type": "optional<string>",
   "doc": "A custom service's download address."
  },
  {
   "name": "tab_address",
   "type": "optional<string>",
   "default": null,
   "doc": "A custom service's tab search address."
  },
  {
   "name": "tab_download_address",
   "type": "optional<string>",
   "default": null,
   "doc": "A custom service's tab download address."
  },
  {
   "name": "username",
   "type": "optional<string>",
   "doc": "The user name."
  },
  {
   "name": "user_id",
   "type": "optional<string>",
   "doc": "Jellyfin's and Emby's user id; Plex's machine identifier."
  },
  {
   "name": "legacy_auth",
   "type": "bool",
   "doc": "A Subsonic server that only takes the password itself."
  },
  {
   "name": "secret",
   "type": "string",
   "doc": "The password, token or key."
  }
 ],
 "doc": "A music server a device has connected; only ever sent to the account's own devices."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_error_syncerror, R"json({
 "format": 1,
 "kind": "error",
 "name": "SyncError",
 "variants": [
  {
   "name": "Failed",
   "index": 1,
   "fields": [
    {
     "name": "message",
     "type": "string"
    }
   ],
   "display": "the message itself"
  },
  {
   "name": "Unreachable",
   "index": 2,
   "fields": [],
   "display": "that device can't be reached"
  },
  {
   "name": "NotAllowed",
   "index": 3,
   "fields": [],
   "display": "that device doesn't allow this one"
  },
  {
   "name": "NotFound",
   "index": 4,
   "fields": [],
   "display": "that device doesn't have this song"
  },
  {
   "name": "OldVersion",
   "index": 5,
   "fields": [],
   "display": "that device's app is from before sharing"
  }
 ],
 "doc": "The sync library's only error."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_callback_songprovider, R"json({
 "format": 1,
 "kind": "callback_interface",
 "name": "SongProvider",
 "vtable_symbol": "tavorin_sync_fn_init_callback_vtable_songprovider",
 "clone_symbol": "tavorin_sync_fn_clone_songprovider",
 "free_symbol": "tavorin_sync_fn_free_songprovider",
 "methods": [
  {
   "name": "catalog",
   "slot": 2,
   "arguments": [],
   "returns": "sequence<SongEntry>",
   "checksum_symbol": "tavorin_sync_checksum_method_songprovider_catalog",
   "checksum": 63481,
   "doc": "The songs this device offers its own devices."
  },
  {
   "name": "sources",
   "slot": 3,
   "arguments": [],
   "returns": "sequence<SourceEntry>",
   "checksum_symbol": "tavorin_sync_checksum_method_songprovider_sources",
   "checksum": 36954,
   "doc": "The music servers this device has connected."
  },
  {
   "name": "song_file",
   "slot": 4,
   "arguments": [
    {
     "name": "song_id",
     "type": "string"
    }
   ],
   "returns": "optional<string>",
   "checksum_symbol": "tavorin_sync_checksum_method_songprovider_song_file",
   "checksum": 17028,
   "doc": "The path of a song's file, or absent."
  },
  {
   "name": "is_allowed",
   "slot": 5,
   "arguments": [
    {
     "name": "peer",
     "type": "string"
    }
   ],
   "returns": "bool",
   "checksum_symbol": "tavorin_sync_checksum_method_songprovider_is_allowed",
   "checksum": 4785,
   "doc": "Whether the asking device belongs to the account."
  },
  {
   "name": "shared_song_file",
   "slot": 6,
   "arguments": [
    {
     "name": "peer",
     "type": "string"
    },
    {
     "name": "song_id",
     "type": "string"
    }
   ],
   "returns": "optional<string>",
   "checksum_symbol": "tavorin_sync_checksum_method_songprovider_shared_song_file",
   "checksum": 56888,
   "doc": "The path of a song shared with the asking friend's device, or absent."
  },
  {
   "name": "song_details",
   "slot": 7,
   "arguments": [
    {
     "name": "song_id",
     "type": "string"
    }
   ],
   "returns": "optional<string>",
   "checksum_symbol": "tavorin_sync_checksum_method_songprovider_song_details",
   "checksum": 64933,
   "doc": "A song's details as JSON text, or absent."
  },
  {
   "name": "log",
   "slot": 8,
   "arguments": [
    {
     "name": "line",
     "type": "string"
    }
   ],
   "returns": "void",
   "checksum_symbol": "tavorin_sync_checksum_method_songprovider_log",
   "checksum": 29840,
   "doc": "One line about a problem met while answering another device."
  }
 ],
 "doc": "What a running app gives its node."
})json")

TAVORIN_DESCRIBE(tavorin_sync_meta_callback_transferprogress, R"json({
 "format": 1,
 "kind": "callback_interface",
 "name": "TransferProgress",
 "vtable_symbol": "tavorin_sync_fn_init_callback_vtable_transferprogress",
 "clone_symbol": "tavorin_sync_fn_clone_transferprogress",
 "free_symbol": "tavorin_sync_fn_free_transferprogress",
 "methods": [
  {
   "name": "on_progress",
   "slot": 2,
   "arguments": [
    {
     "name": "received",
     "type": "u64"
    },
    {
     "name": "total",
     "type": "u64"
    }
   ],
   "returns": "void",
   "checksum_symbol": "tavorin_sync_checksum_method_transferprogress_on_progress",
   "checksum": 2771,
   "doc": "Bytes received so far of a song download, and its size."
  }
 ],
 "doc": "Progress of one song download."
})json")

#undef TAVORIN_DESCRIBE
