// The exports of asynchronous calls and of the callback interfaces.
#include <span>
#include <string>

#include "binding/buffer.h"
#include "binding/callback_handle.h"
#include "binding/callback_proxy.h"
#include "binding/codec.h"
#include "binding/future.h"
#include "binding/boundary.h"
#include "tavorin_sync/tavorin_sync_async.h"

using namespace tavorin;
using namespace tavorin::binding;

namespace {

// Carries C calls across the library boundary, from plain integer handles to futures and callback
// objects. A future's handle is polled with a continuation, completed for its result, optionally
// cancelled, and freed, and one macro stamps out these entry points per result type. Calls on the
// callback interfaces lift the handle to an object, convert the arguments, call the method and
// lower the result into a buffer or number. Exports that take a status run their work inside
// call_sync, so exceptions are raised there and not in the C caller's frame. Library objects have
// even handles and are counted through clone and free, while odd ones belong to the host.
template <class CType>
CType complete_future(uint64_t handle, FutureFamily family, TavorinCallStatus* status) noexcept {
  // This function is noexcept, so an exception thrown outside the lambda would end the process;
  // the lookup and the family check both sit inside it.
  return call_sync(status, [&]() -> CType {
    FutureBase* future = FutureBase::from_handle(handle);
    // Must come before the cast below, which checks nothing itself: completing a Buffer future
    // through the u8 export would otherwise treat it as a FutureOf<uint8_t>.
    if (future->family() != family) {
      throw std::logic_error("complete was called with the family of another result type");
    }
    // The same status goes to call_sync and to the future, so both can write to it.
    return static_cast<FutureOf<CType>*>(future)->complete(status);
  });
}

// Needs no family check, because polling goes through FutureBase and does not touch the result
// type. There is no status to report through, and an exception leaving this function would end the
// process.
void poll_future(uint64_t handle, TavorinContinuationCallback callback, uint64_t callback_data) noexcept {
  FutureBase::from_handle(handle)->poll(callback, callback_data);
}

// Works through FutureBase like poll_future, so the twelve typed free exports can share it.
void free_future(uint64_t handle) noexcept { FutureBase::from_handle(handle)->free(); }

}  // namespace

// An export that is another name of `target` (same address). GCC wants the
// target's nothrow restated; clang takes that for a differing noexcept.
#if defined(__clang__)
#define TAVORIN_ALIAS_OF(target) __attribute__((alias(target)))
#else
// The target is given as a symbol name and must be defined in this same translation unit. It also
// needs C linkage, or its mangled name would not match the string.
#define TAVORIN_ALIAS_OF(target) __attribute__((alias(target), nothrow))
#endif

extern "C" {

// The one cancel function behind all twelve cancel exports.
void tavorin_sync_future_cancel_any(uint64_t handle) noexcept { FutureBase::from_handle(handle)->cancel(); }

// The suffix is pasted into four function names: u8 gives poll_u8, complete_u8, cancel_u8 and
// free_u8. Only complete depends on CType and family; poll and free forward to shared helpers, and
// cancel is a second name for the function above.
#define TAVORIN_FUTURE_EXPORTS(suffix, CType, family)                                                           \
  void ffi_tavorin_sync_future_poll_##suffix(uint64_t handle, TavorinContinuationCallback callback,             \
                                             uint64_t callback_data) {                                          \
    poll_future(handle, callback, callback_data);                                                               \
  }                                                                                                             \
  CType ffi_tavorin_sync_future_complete_##suffix(uint64_t handle, TavorinCallStatus* status) {                 \
    return complete_future<CType>(handle, FutureFamily::family, status);                                        \
  }                                                                                                             \
  void ffi_tavorin_sync_future_cancel_##suffix(uint64_t handle) TAVORIN_ALIAS_OF("tavorin_sync_future_cancel_any"); \
  void ffi_tavorin_sync_future_free_##suffix(uint64_t handle) { free_future(handle); }

// CType and family must belong together on each line. The check in complete_future compares the
// family alone, so a line pairing uint8_t with U16 would pass it for a U16 future and then cast to
// the wrong type. The void line works because C++ lets a void function return a void expression.
TAVORIN_FUTURE_EXPORTS(u8, uint8_t, U8)
TAVORIN_FUTURE_EXPORTS(i8, int8_t, I8)
TAVORIN_FUTURE_EXPORTS(u16, uint16_t, U16)
TAVORIN_FUTURE_EXPORTS(i16, int16_t, I16)
TAVORIN_FUTURE_EXPORTS(u32, uint32_t, U32)
TAVORIN_FUTURE_EXPORTS(i32, int32_t, I32)
TAVORIN_FUTURE_EXPORTS(u64, uint64_t, U64)
TAVORIN_FUTURE_EXPORTS(i64, int64_t, I64)
TAVORIN_FUTURE_EXPORTS(f32, float, F32)
TAVORIN_FUTURE_EXPORTS(f64, double, F64)
TAVORIN_FUTURE_EXPORTS(buffer, TavorinSyncBuffer, Buffer)
TAVORIN_FUTURE_EXPORTS(void, void, Void)
#undef TAVORIN_FUTURE_EXPORTS

void tavorin_sync_fn_init_callback_vtable_songprovider(const TavorinSongProviderVTable* vtable) {
  register_song_provider_table(vtable);
}

void tavorin_sync_fn_init_callback_vtable_transferprogress(const TavorinTransferProgressVTable* vtable) {
  register_transfer_progress_table(vtable);
}

TavorinSyncBuffer tavorin_sync_fn_method_songprovider_catalog(uint64_t self, TavorinCallStatus* status) {
  // The lifted provider is a temporary that lives to the end of the full expression, so it
  // outlasts both the call and the lowering of its result.
  return call_sync(status, [&] { return lower(lift_song_provider(self)->catalog()); });
}

TavorinSyncBuffer tavorin_sync_fn_method_songprovider_sources(uint64_t self, TavorinCallStatus* status) {
  return call_sync(status, [&] { return lower(lift_song_provider(self)->sources()); });
}

TavorinSyncBuffer tavorin_sync_fn_method_songprovider_song_file(uint64_t self, TavorinSyncBuffer song_id,
                                                                TavorinCallStatus* status) {
  // The buffer is wrapped before anything can throw. If lifting the provider fails, the wrapper
  // still holds it; release() hands it on only when the string is converted.
  OwnedBuffer song_id_arg(song_id);
  return call_sync(status, [&] {
    auto provider = lift_song_provider(self);
    return lower(provider->song_file(lift_string_arg("song_id", song_id_arg.release())));
  });
}

int8_t tavorin_sync_fn_method_songprovider_is_allowed(uint64_t self, TavorinSyncBuffer peer,
                                                      TavorinCallStatus* status) {
  OwnedBuffer peer_arg(peer);
  // The return type is spelled out because the conditional yields an int, while the export returns
  // int8_t: 1 for allowed, 0 for not.
  return call_sync(status, [&]() -> int8_t {
    auto provider = lift_song_provider(self);
    return provider->is_allowed(lift_string_arg("peer", peer_arg.release())) ? 1 : 0;
  });
}

TavorinSyncBuffer tavorin_sync_fn_method_songprovider_shared_song_file(uint64_t self, TavorinSyncBuffer peer,
                                                                       TavorinSyncBuffer song_id,
                                                                       TavorinCallStatus* status) {
  // Both buffers are wrapped first, so when converting the peer fails, the song id is still held
  // by its wrapper.
  OwnedBuffer peer_arg(peer), song_id_arg(song_id);
  return call_sync(status, [&] {
    auto provider = lift_song_provider(self);
    // Separate statements fix the order, which C++ leaves open between the arguments of one call.
    // If neither string converts, the failure reported is the peer's.
    auto peer_text = lift_string_arg("peer", peer_arg.release());
    auto song_text = lift_string_arg("song_id", song_id_arg.release());
    return lower(provider->shared_song_file(peer_text, song_text));
  });
}

TavorinSyncBuffer tavorin_sync_fn_method_songprovider_song_details(uint64_t self, TavorinSyncBuffer song_id,
                                                                   TavorinCallStatus* status) {
  OwnedBuffer song_id_arg(song_id);
  return call_sync(status, [&] {
    // Lifted ahead of the string, so a bad handle is reported before a bad song id.
    auto provider = lift_song_provider(self);
    return lower(provider->song_details(lift_string_arg("song_id", song_id_arg.release())));
  });
}

void tavorin_sync_fn_method_songprovider_log(uint64_t self, TavorinSyncBuffer line, TavorinCallStatus* status) {
  OwnedBuffer line_arg(line);
  // The lambda returns nothing, so a failure in the host's or library's log method can reach the
  // caller through the status alone.
  call_sync(status, [&] {
    auto provider = lift_song_provider(self);
    provider->log(lift_string_arg("line", line_arg.release()));
  });
}

void tavorin_sync_fn_method_transferprogress_on_progress(uint64_t self, uint64_t received, uint64_t total,
                                                         TavorinCallStatus* status) {
  // Both numbers are passed by value, so no buffer has to be wrapped or released here.
  call_sync(status, [&] { lift_transfer_progress(self)->on_progress(received, total); });
}

// One clone for every library object: only the count changes. A host (odd)
// handle has no count here and comes back as it is.
uint64_t tavorin_sync_fn_clone_songprovider(uint64_t handle) {
  // The low bit tells the two kinds apart: handle 4096 is even and gains a count, while 4097 comes
  // back unchanged. There is no status here to report a failure.
  if ((handle & 1) == 0) retain_handle(handle);
  return handle;
}
// The count is changed through the handle alone, without knowing the interface, which is why both
// can share one function. The signatures must stay the same.
uint64_t tavorin_sync_fn_clone_transferprogress(uint64_t handle)
    TAVORIN_ALIAS_OF("tavorin_sync_fn_clone_songprovider");

// One free for both callback interfaces' library-side objects.
void tavorin_sync_fn_free_songprovider(uint64_t handle, TavorinCallStatus* status) {
  // Undoes one count, so a clone of a library object needs its own free besides the one for the
  // original handle.
  call_sync(status, [&] {
    // Unlike clone, which lets an odd handle through, free refuses it. The throw stays inside the
    // lambda so that call_sync sees it.
    if (handle & 1) throw std::invalid_argument("a host object is freed by the host, not through the library");
    release_handle(handle);
  });
}
// Shares the code and so the error text too, which is why that message speaks of a host object and
// names no interface.
void tavorin_sync_fn_free_transferprogress(uint64_t handle, TavorinCallStatus* status)
    TAVORIN_ALIAS_OF("tavorin_sync_fn_free_songprovider");

}  // extern "C"
