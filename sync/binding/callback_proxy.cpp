/*
 * Lets the library call objects that live in the host as if they were its own SongProvider and
 * TransferProgress objects. Lifting an odd handle makes a proxy that calls through the registered
 * function table, while an even handle leads to a library object in a counted block. Each proxy
 * call passes a fresh status, turns a failed one into an exception and then decodes the answer.
 * The table has to be registered before a proxy method runs, or the call throws. A proxy owns its
 * host handle and gives it back when destroyed.
 */
#include "binding/callback_proxy.h"

#include <algorithm>
#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/buffer.h"
#include "binding/callback_handle.h"
#include "binding/codec.h"
#include "lib/utf8.h"

namespace tavorin::binding {
namespace {

// Shared by all proxies of an interface. Just the pointer is kept, so a registered table must stay
// alive for as long as a proxy can reach it.
std::atomic<const TavorinSongProviderVTable*> song_provider_table{nullptr};
std::atomic<const TavorinTransferProgressVTable*> transfer_progress_table{nullptr};

template <class Table>
const Table& registered(const std::atomic<const Table*>& slot, const char* interface_name) {
  // Pairs with the release store at registration: a thread that sees the pointer also sees the
  // table contents written before it.
  const Table* table = slot.load(std::memory_order_acquire);
  if (!table) {
    throw CallbackFault(std::string("the ") + interface_name + " callback table is not registered");
  }
  return *table;
}

// One call into the host: zeroed out_return and status, then the status rules.
class HostCall {
 public:
  TavorinCallStatus* status() { return &status_; }

  // After the entry returned: throws the fault a failed status means.
  void check() {
    if (status_.code == TAVORIN_STATUS_OK) return;
    const TavorinSyncBuffer error_buf = status_.error_buf;
    status_.error_buf = {0, 0, nullptr};
    // No error type is declared for these calls, so the content of a code 1 is dropped. A
    // malformed buffer is ignored here, so that the fixed message below is thrown either way.
    if (status_.code == TAVORIN_STATUS_ERROR) {
      try {
        take_buffer(error_buf);  // the host handed it over; nothing declared to read
      } catch (const std::exception&) {
      }
      throw CallbackFault("Callback interface method returned unexpected error");
    }
    // Every other nonzero code is read as a fault with raw text. If the buffer itself breaks an
    // invariant, the BufferError from take_buffer leaves here instead of a CallbackFault.
    auto bytes = take_buffer(error_buf);
    std::string message(bytes.begin(), bytes.end());
    if (!sync::is_valid_utf8(message)) {
      throw CallbackFault("Callback interface method failed with a message that is not valid UTF-8");
    }
    throw CallbackFault(message);
  }

 private:
  TavorinCallStatus status_{TAVORIN_STATUS_OK, {0, 0, nullptr}};
};

// A call whose answer is a buffer, handed to the caller. A failed call's
// out_return is taken over all the same: the host may have written it.
template <class Entry>
TavorinSyncBuffer call_for_buffer(Entry&& entry) {
  HostCall call;
  TavorinSyncBuffer out{0, 0, nullptr};
  entry(&out, call.status());
  // This has to come before call.check(), which throws on a failed status and would leave out
  // without an owner.
  if (call.status()->code != TAVORIN_STATUS_OK) {
    try {
      take_buffer(out);
    } catch (const std::exception&) {
      // Not a buffer of ours: nothing to free.
    }
  }
  call.check();
  return out;
}

// A call whose answer is a serialised T in a buffer.
template <class T, class Entry>
T call_for_value(Entry&& entry) {
  // A failed call throws inside call_for_buffer, so lift sees only the answer of a call that
  // succeeded.
  return lift<T>(call_for_buffer(std::forward<Entry>(entry)));
}

template <class Entry>
void call_for_nothing(Entry&& entry) {
  HostCall call;
  // The entry expects an out pointer even without a result; this byte gives it a valid target and
  // is not read.
  uint8_t placeholder = 0;
  entry(&placeholder, call.status());
  call.check();
}

// Each method fetches the table before it builds any argument buffer, so a missing table throws
// with nothing allocated.
class HostSongProvider final : public sync::SongProvider {
 public:
  explicit HostSongProvider(uint64_t handle) : handle_(handle) {}
  ~HostSongProvider() override {
    // A destructor must not throw, so a missing table or free entry is passed over here, where
    // registered() would raise a fault.
    if (const auto* table = song_provider_table.load(std::memory_order_acquire); table && table->free) {
      table->free(handle_);
    }
  }

  std::vector<sync::SongEntry> catalog() override {
    const auto& t = table();
    return call_for_value<std::vector<sync::SongEntry>>(
        [&](TavorinSyncBuffer* out, TavorinCallStatus* status) { t.catalog(handle_, out, status); });
  }
  // The entries are lent from the host's answer as they stand, checked as
  // catalog() lifts them, in the same order: a fault in the answer ends the
  // visit with the error lifting it gives.
  void visit_catalog(sync::CatalogVisitor& visitor) override {
    const auto& t = table();
    // Owns the bytes for the whole visit, since the entries are views into them, and frees them
    // even if reading or the visitor throws. A visitor that wants to keep an entry must copy it.
    OwnedBuffer answer(call_for_buffer([&](TavorinSyncBuffer* out, TavorinCallStatus* status) {
      t.catalog(handle_, out, status);
    }));
    Reader in(answer.checked_bytes());
    const size_t count = read_sequence_count(in);
    // A count beyond what the bytes can hold fails while reading; it only
    // sizes the room the visitor makes.
    visitor.count(std::min(count, in.remaining() / Codec<sync::SongEntryView>::kLeastBytes));
    // The loop follows the claimed count, not the capped one. If an entry took at least 10 bytes,
    // 50 remaining bytes would turn a claim of 1000000 into a hint of 5, and the reads would throw
    // once the bytes ran out. The visitor may thus have seen entries before a fault ends the
    // visit.
    for (size_t i = 0; i < count; ++i) visitor.entry(Codec<sync::SongEntryView>::read(in));
    in.expect_end();
  }
  std::vector<sync::SourceEntry> sources() override {
    const auto& t = table();
    return call_for_value<std::vector<sync::SourceEntry>>(
        [&](TavorinSyncBuffer* out, TavorinCallStatus* status) { t.sources(handle_, out, status); });
  }
  std::optional<std::string> song_file(const std::string& song_id) override {
    const auto& t = table();
    return call_for_value<std::optional<std::string>>([&](TavorinSyncBuffer* out, TavorinCallStatus* status) {
      // The argument buffer passes to the host, which has to release it; nothing here frees it
      // after the call.
      t.song_file(handle_, make_buffer(std::string_view(song_id)), out, status);
    });
  }
  bool is_allowed(const std::string& peer) override {
    const auto& t = table();
    HostCall call;
    int8_t answer = 0;
    t.is_allowed(handle_, make_buffer(std::string_view(peer)), &answer, call.status());
    // Checked before the answer is read, so that a failed call throws and its initial 0 is not
    // taken for a refusal.
    call.check();
    // A byte such as 2 is a fault and does not count as true.
    if (answer != 0 && answer != 1) throw CallbackFault("unexpected byte for Boolean");
    return answer == 1;
  }
  std::optional<std::string> shared_song_file(const std::string& peer, const std::string& song_id) override {
    const auto& t = table();
    return call_for_value<std::optional<std::string>>([&](TavorinSyncBuffer* out, TavorinCallStatus* status) {
      t.shared_song_file(handle_, make_buffer(std::string_view(peer)), make_buffer(std::string_view(song_id)), out, status);
    });
  }
  std::optional<std::string> song_details(const std::string& song_id) override {
    const auto& t = table();
    return call_for_value<std::optional<std::string>>([&](TavorinSyncBuffer* out, TavorinCallStatus* status) {
      t.song_details(handle_, make_buffer(std::string_view(song_id)), out, status);
    });
  }
  void log(const std::string& line) override {
    const auto& t = table();
    call_for_nothing([&](uint8_t* out, TavorinCallStatus* status) { t.log(handle_, make_buffer(std::string_view(line)), out, status); });
  }

 private:
  static const TavorinSongProviderVTable& table() { return registered(song_provider_table, "SongProvider"); }
  const uint64_t handle_;
};

class HostTransferProgress final : public sync::TransferProgress {
 public:
  explicit HostTransferProgress(uint64_t handle) : handle_(handle) {}
  ~HostTransferProgress() override {
    if (const auto* table = transfer_progress_table.load(std::memory_order_acquire); table && table->free) {
      table->free(handle_);
    }
  }

  void on_progress(uint64_t received, uint64_t total) override {
    const auto& t = registered(transfer_progress_table, "TransferProgress");
    call_for_nothing(
        [&](uint8_t* out, TavorinCallStatus* status) { t.on_progress(handle_, received, total, out, status); });
  }

 private:
  const uint64_t handle_;
};

// A library handle is the address of an object right behind a header aligned to 16, so its lowest
// bit is 0. The host marks its own handles by setting that bit: 0x1000 is a library handle, 0x1001
// a host one.
bool is_host_handle(uint64_t handle) { return (handle & 1) != 0; }

}  // namespace

// Existing proxies look the table up on each call, so a later registration takes effect for them
// too.
void register_song_provider_table(const TavorinSongProviderVTable* table) {
  song_provider_table.store(table, std::memory_order_release);
}

void register_transfer_progress_table(const TavorinTransferProgressVTable* table) {
  transfer_progress_table.store(table, std::memory_order_release);
}

std::shared_ptr<sync::SongProvider> lift_song_provider(uint64_t handle) {
  if (handle == 0) throw LiftError("a null SongProvider handle");
  if (is_host_handle(handle)) return std::make_shared<HostSongProvider>(handle);
  // The temporary adopts the host's reference and drops it at the end of this statement, after the
  // inner shared_ptr has been copied out. One reference therefore pays for one lift, and the
  // provider outlives the block.
  return *SharedHandle<std::shared_ptr<sync::SongProvider>>::take(handle);
}

std::shared_ptr<sync::TransferProgress> lift_transfer_progress(uint64_t handle) {
  if (handle == 0) throw LiftError("a null TransferProgress handle");
  if (is_host_handle(handle)) return std::make_shared<HostTransferProgress>(handle);
  return *SharedHandle<std::shared_ptr<sync::TransferProgress>>::take(handle);
}

// The counted block holds the shared_ptr itself and starts with one reference, which release()
// passes to the host. The provider stays alive at least until that reference is dropped.
uint64_t make_song_provider_handle(std::shared_ptr<sync::SongProvider> provider) {
  return SharedHandle<std::shared_ptr<sync::SongProvider>>::make(std::move(provider)).release();
}

// The handle does not record its interface, so it must come back through lift_transfer_progress;
// lift_song_provider would read the block as the wrong type.
uint64_t make_transfer_progress_handle(std::shared_ptr<sync::TransferProgress> progress) {
  return SharedHandle<std::shared_ptr<sync::TransferProgress>>::make(std::move(progress)).release();
}

}  // namespace tavorin::binding
