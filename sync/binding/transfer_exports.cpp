// The song-download exports of SyncNode. The task holds the node and the
// host's progress object until the download ends, whatever the host does
// with the future meanwhile.
#include <memory>
#include <string>

#include "binding/boundary.h"
#include "binding/buffer.h"
#include "binding/callback_proxy.h"
#include "binding/future.h"
#include "lib/fetch_song.h"
#include "lib/protocols.h"
#include "binding/node_handle.h"
#include "tavorin_sync/tavorin_sync_transfer.h"

namespace tavorin::binding {
namespace {

uint64_t start_fetch(const char* protocol, uint64_t self, TavorinSyncBuffer peer, TavorinSyncBuffer song_id,
                     TavorinSyncBuffer dest, uint64_t progress) {
  OwnedBuffer peer_arg(peer);
  OwnedBuffer song_arg(song_id);
  OwnedBuffer dest_arg(dest);
  return start_future<void>(MethodErrors::Declared, [&] {
    auto node = NodeHandle::take(self);
    // Taken over before anything can fail, so the host's object is released
    // even when an argument does not decode.
    EarlyArgument<std::shared_ptr<sync::TransferProgress>> early_reports(
        "progress", [&] { return lift_transfer_progress(progress); });
    auto peer_text = lift_string_arg("peer", peer_arg.release());
    auto song = lift_string_arg("song_id", song_arg.release());
    auto path = lift_string_arg("dest", dest_arg.release());
    std::shared_ptr<sync::TransferProgress> reports = early_reports.value();
    return AsyncWork<void>{.body = [node, protocol, peer_text, song, path, reports] {
      return sync::fetch_song(node->node, protocol, peer_text, song, path,
                              [reports](uint64_t received, uint64_t total) { reports->on_progress(received, total); });
    }};
  });
}

}  // namespace
}  // namespace tavorin::binding

extern "C" {

uint64_t tavorin_sync_fn_method_syncnode_fetch_song(uint64_t self, TavorinSyncBuffer peer, TavorinSyncBuffer song_id,
                                                   TavorinSyncBuffer dest, uint64_t progress) {
  return tavorin::binding::start_fetch(tavorin::sync::kSyncProtocol, self, peer, song_id, dest, progress);
}

uint64_t tavorin_sync_fn_method_syncnode_fetch_shared_song(uint64_t self, TavorinSyncBuffer peer,
                                                          TavorinSyncBuffer song_id, TavorinSyncBuffer dest,
                                                          uint64_t progress) {
  return tavorin::binding::start_fetch(tavorin::sync::kShareProtocol, self, peer, song_id, dest, progress);
}

}  // extern "C"
