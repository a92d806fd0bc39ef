// The exports of SyncNode. A node crosses the interface as a counted handle
// to a NodeObject; each asynchronous call keeps its own reference until its
// task ends, so releasing the host's last handle drops the node only once no
// call is using it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/boundary.h"
#include "binding/buffer.h"
#include "binding/callback_handle.h"
#include "binding/callback_proxy.h"
#include "binding/codec.h"
#include "binding/encoded_catalog.h"
#include "binding/future.h"
#include "lib/sync_node.h"
#include "binding/node_handle.h"
#include "binding/syncnode_options.h"
#include "tavorin_sync/tavorin_sync_node.h"

namespace tavorin::binding {

// Read by exported_node_options while start_node runs, so a stored limit reaches nodes started
// after it and leaves running ones as they are. Atomic because the store and the start can happen
// on different threads.
std::atomic<long long> exported_connect_limit_ms = 0;
std::atomic<long long> exported_inactivity_limit_ms = 0;

namespace {

using sync::Result;

// Key and provider come in by value: the coroutine runs after the export has returned, so its
// frame must own what it uses. A failed start becomes the error of the Result; a good one moves
// the node into a NodeObject, whose first reference is the handle returned.
asio::awaitable<Result<NodeHandle>> start_node(std::vector<uint8_t> key, std::shared_ptr<sync::SongProvider> provider) {
  auto node = sync::SyncNode::start(key, std::move(provider), exported_node_options());
  if (!node) co_return std::move(node).error();
  co_return NodeHandle::make(NodeObject{std::move(node).value()});
}

// `self` is by value here and in the coroutines below, so the frame holds its reference across the
// co_await. A reference parameter would not keep the node alive while the call is suspended.
asio::awaitable<Result<std::optional<std::string>>> connection_kind(NodeHandle self, std::string peer) {
  co_return co_await self->node->connection_kind(std::move(peer));
}

asio::awaitable<Result<bool>> wait_until_online(NodeHandle self, uint32_t seconds) {
  co_return co_await self->node->wait_until_online(seconds);
}

asio::awaitable<Result<void>> shutdown(NodeHandle self) {
  // Ends in success once the node's shutdown has been awaited; it returns no error, which matches
  // MethodErrors::None in its export.
  co_await self->node->shutdown();
  co_return Result<void>();
}

// The catalog is encoded for the host as it is read from the answer.
asio::awaitable<Result<EncodedCatalog>> fetch_catalog(NodeHandle self, std::string peer) {
  // Filled by the node during the co_await, so it has to live in this frame. If the fetch fails
  // halfway, whatever was encoded is dropped with it and the host sees only the error.
  EncodedCatalog catalog;
  auto fetched = co_await self->node->fetch_catalog(std::move(peer), catalog);
  if (!fetched) co_return std::move(fetched).error();
  co_return std::move(catalog);
}

asio::awaitable<Result<std::string>> fetch_details(NodeHandle self, std::string peer, std::string song_id) {
  co_return co_await self->node->fetch_details(std::move(peer), std::move(song_id));
}

asio::awaitable<Result<std::vector<sync::SourceEntry>>> fetch_sources(NodeHandle self, std::string peer) {
  co_return co_await self->node->fetch_sources(std::move(peer));
}

}  // namespace
}  // namespace tavorin::binding

using namespace tavorin::binding;
using tavorin::sync::SyncNode;

extern "C" {

uint64_t tavorin_sync_fn_constructor_syncnode_start(TavorinSyncBuffer secret_key, uint64_t provider) {
  // The buffer has an owner before anything can throw; release() passes it on at the moment
  // decoding starts.
  OwnedBuffer key_arg(secret_key);
  return start_future<NodeHandle>(MethodErrors::Declared, [&] {
    // Taken over first, so the host's object is released even when the key
    // does not decode.
    EarlyArgument<std::shared_ptr<tavorin::sync::SongProvider>> early_songs(
        "provider", [&] { return lift_song_provider(provider); });
    auto key = lift_arg<std::vector<uint8_t>>("secret_key", key_arg.release());
    // Asked for only after the key has had its chance to fail, as a key that does not decode
    // leaves before this line.
    auto songs = early_songs.value();
    // Both lambdas outlive this scope, so they capture copies. `check` turns down an unusable key
    // before start_node is run, and start_node gets copies of its own for its frame.
    return AsyncWork<NodeHandle>{
        .check = [key] { return SyncNode::check_secret_key(key); },
        .body = [key, songs] { return start_node(key, songs); }};
  });
}

// The same number comes back, but it now stands for one more reference: after one clone the host
// has two to give up, by a method call or by free.
uint64_t tavorin_sync_fn_clone_syncnode(uint64_t handle) {
  retain_handle(handle);
  return handle;
}

// Giving up the last reference destroys the node right here, so it runs inside call_sync, where a
// failure ends in `status` and not in the host's stack.
void tavorin_sync_fn_free_syncnode(uint64_t handle, TavorinCallStatus* status) {
  call_sync(status, [&] { release_handle(handle); });
}

TavorinSyncBuffer tavorin_sync_fn_method_syncnode_node_id(uint64_t self, TavorinCallStatus* status) {
  // The handle made by take() lives to the end of the full expression, so the node is still there
  // while its id is copied into the buffer.
  return call_sync(status, [&] { return lower_raw_string(NodeHandle::take(self)->node->node_id()); });
}

TavorinSyncBuffer tavorin_sync_fn_method_syncnode_address(uint64_t self, TavorinCallStatus* status) {
  return call_sync(status, [&] { return lower_raw_string(NodeHandle::take(self)->node->address()); });
}

void tavorin_sync_fn_method_syncnode_add_peer_address(uint64_t self, TavorinSyncBuffer address,
                                                      TavorinCallStatus* status) {
  OwnedBuffer address_arg(address);
  call_sync(status, [&] {
    // Taken before the address is decoded, so the host's reference is used up even when the
    // address is malformed.
    auto node = NodeHandle::take(self);
    auto json = lift_string_arg("address", address_arg.release());
    return node->node->add_peer_address(json);
  });
}

uint64_t tavorin_sync_fn_method_syncnode_connection_kind(uint64_t self, TavorinSyncBuffer peer) {
  OwnedBuffer peer_arg(peer);
  return start_future<std::optional<std::string>>(MethodErrors::None, [&] {
    auto node = NodeHandle::take(self);
    auto id = lift_string_arg("peer", peer_arg.release());
    return AsyncWork<std::optional<std::string>>{.body = [node, id] { return connection_kind(node, id); }};
  });
}

uint64_t tavorin_sync_fn_method_syncnode_wait_until_online(uint64_t self, uint32_t seconds) {
  return start_future<bool>(MethodErrors::None, [&] {
    auto node = NodeHandle::take(self);
    return AsyncWork<bool>{.body = [node, seconds] { return wait_until_online(node, seconds); }};
  });
}

// Uses up only the reference passed in. Other handles to the node still count and must still be
// freed after the shutdown.
uint64_t tavorin_sync_fn_method_syncnode_shutdown(uint64_t self) {
  return start_future<void>(MethodErrors::None, [&] {
    auto node = NodeHandle::take(self);
    return AsyncWork<void>{.body = [node] { return shutdown(node); }};
  });
}

uint64_t tavorin_sync_fn_method_syncnode_fetch_catalog(uint64_t self, TavorinSyncBuffer peer) {
  OwnedBuffer peer_arg(peer);
  // Declared, because fetch_catalog can hand the node's error on to the host.
  return start_future<EncodedCatalog>(MethodErrors::Declared, [&] {
    auto node = NodeHandle::take(self);
    auto id = lift_string_arg("peer", peer_arg.release());
    return AsyncWork<EncodedCatalog>{.body = [node, id] { return fetch_catalog(node, id); }};
  });
}

uint64_t tavorin_sync_fn_method_syncnode_fetch_details(uint64_t self, TavorinSyncBuffer peer, TavorinSyncBuffer song_id) {
  OwnedBuffer peer_arg(peer);
  // Both strings are owned before the first is decoded; if `peer` fails, song_arg still holds its
  // buffer and frees it.
  OwnedBuffer song_arg(song_id);
  return start_future<std::string>(MethodErrors::Declared, [&] {
    auto node = NodeHandle::take(self);
    auto id = lift_string_arg("peer", peer_arg.release());
    auto song = lift_string_arg("song_id", song_arg.release());
    return AsyncWork<std::string>{.body = [node, id, song] { return fetch_details(node, id, song); }};
  });
}

uint64_t tavorin_sync_fn_method_syncnode_fetch_sources(uint64_t self, TavorinSyncBuffer peer) {
  OwnedBuffer peer_arg(peer);
  // Unlike the catalog, the entries are gathered in a vector and encoded only after the whole list
  // has arrived.
  return start_future<std::vector<tavorin::sync::SourceEntry>>(MethodErrors::Declared, [&] {
    auto node = NodeHandle::take(self);
    auto id = lift_string_arg("peer", peer_arg.release());
    return AsyncWork<std::vector<tavorin::sync::SourceEntry>>{.body = [node, id] { return fetch_sources(node, id); }};
  });
}

}  // extern "C"
