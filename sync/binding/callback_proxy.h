// The host's callback objects: registered function tables and the proxies
// that call through them.
//
// A host object arrives as an odd u64 handle. lift_*() wraps each handle it
// receives in one reference-counted proxy; the table's free entry is called
// with the handle exactly once, when the last reference to that proxy goes
// (on whichever thread drops it). An even handle is a library-side object
// (make_*_handle()); lifting it consumes one of its references.
//
// Calling the host (on a library thread): argument buffers are handed to the
// host; out_return and the status are zeroed; after the entry returns, status
// 0 means out_return is taken over and decoded, 1 is the fault "Callback
// interface method returned unexpected error", any other code a fault
// carrying the host's UTF-8 message. Faults are CallbackFault exceptions (or
// the decoder's exception), thrown on the calling thread. A table not
// registered is a fault of the call, not of lifting.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "lib/host_callbacks.h"
#include "tavorin_sync/tavorin_sync_async.h"

namespace tavorin::binding {

class CallbackFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Stores the table pointer (not a copy); null unregisters.
void register_song_provider_table(const TavorinSongProviderVTable* table);
void register_transfer_progress_table(const TavorinTransferProgressVTable* table);

// Takes over one reference passed by the host. A null handle is a LiftError
// (an argument that fails to convert, as lift_arg names it).
std::shared_ptr<sync::SongProvider> lift_song_provider(uint64_t handle);
std::shared_ptr<sync::TransferProgress> lift_transfer_progress(uint64_t handle);

// A library-side object as a handle carrying one reference.
uint64_t make_song_provider_handle(std::shared_ptr<sync::SongProvider> provider);
uint64_t make_transfer_progress_handle(std::shared_ptr<sync::TransferProgress> progress);

}  // namespace tavorin::binding
