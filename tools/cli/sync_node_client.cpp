#include "sync_node_client.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "tavorin_sync/tavorin_sync_node.h"

namespace tavorin::cli {
namespace {

// ---- The value encoding, host side (big-endian, i32 lengths).

void put_i32(std::string& out, int32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(static_cast<uint32_t>(value) >> shift));
}
void put_string(std::string& out, const std::string& text) {
  put_i32(out, static_cast<int32_t>(text.size()));
  out += text;
}
void put_optional(std::string& out, const std::optional<std::string>& text) {
  out.push_back(text ? 1 : 0);
  if (text) put_string(out, *text);
}

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint8_t byte() {
    if (at_ >= bytes_.size()) throw std::runtime_error("a result shorter than its encoding");
    return bytes_[at_++];
  }
  int32_t i32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
    return static_cast<int32_t>(value);
  }
  std::string string() {
    auto length = static_cast<size_t>(i32());
    if (length > bytes_.size() - at_) throw std::runtime_error("a result shorter than its encoding");
    std::string text(bytes_.begin() + static_cast<long>(at_), bytes_.begin() + static_cast<long>(at_ + length));
    at_ += length;
    return text;
  }
  std::optional<std::string> optional() { return byte() ? std::optional(string()) : std::nullopt; }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t at_ = 0;
};

std::string encode_catalog(const std::vector<CatalogEntry>& entries) {
  std::string out;
  put_i32(out, static_cast<int32_t>(entries.size()));
  for (const auto& e : entries) {
    put_string(out, e.song_id);
    put_string(out, e.title);
    put_optional(out, e.artist);
    put_string(out, e.audio_hash);
    put_optional(out, std::nullopt);  // tab_hash
    put_optional(out, std::nullopt);  // stems_version
    out.push_back(e.needs_split ? 1 : 0);
    put_optional(out, std::nullopt);  // details_version
  }
  return out;
}

std::vector<CatalogEntry> decode_catalog(const std::vector<uint8_t>& bytes) {
  Reader in(bytes);
  std::vector<CatalogEntry> entries(static_cast<size_t>(std::max(in.i32(), 0)));
  for (auto& e : entries) {
    e.song_id = in.string();
    e.title = in.string();
    e.artist = in.optional();
    e.audio_hash = in.string();
    in.optional();
    in.optional();
    e.needs_split = in.byte() != 0;
    in.optional();
  }
  return entries;
}

// ---- The provider: one per process, behind handle 1.

struct FolderProvider {
  const SyncLibrary* library = nullptr;
  SongFolder songs;
  std::vector<CatalogEntry> catalog;
};
FolderProvider provider;
constexpr uint64_t kProviderHandle = 1;

bool is_audio(const std::filesystem::path& path) {
  static const std::array<const char*, 8> kinds = {".mp3", ".flac", ".ogg", ".opus", ".wav", ".m4a", ".aac", ".aiff"};
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
  return std::find(kinds.begin(), kinds.end(), ext) != kinds.end();
}

std::string hash_with_library(const SyncLibrary& library, const std::string& path) {
  auto hash_file =
      library.function<TavorinSyncBuffer(TavorinSyncBuffer, TavorinCallStatus*)>("tavorin_sync_fn_func_hash_file");
  TavorinCallStatus status = fresh_status();
  TavorinSyncBuffer result = hash_file(library.buffer_from(path), &status);
  library.check(status);
  return library.take_string(result);
}

std::vector<CatalogEntry> scan(const SyncLibrary& library, const std::filesystem::path& dir) {
  std::vector<CatalogEntry> entries;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    if (!item.is_regular_file() || !is_audio(item.path())) continue;
    entries.push_back({item.path().filename().string(), item.path().stem().string(), std::nullopt,
                       hash_with_library(library, item.path().string()), false});
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.song_id < b.song_id; });
  return entries;
}

std::string arg_text(TavorinSyncBuffer buffer) { return provider.library->take_string(buffer); }
TavorinSyncBuffer optional_result(const std::optional<std::string>& value) {
  std::string out;
  put_optional(out, value);
  return provider.library->buffer_from(out);
}

std::optional<std::string> file_of(const std::string& song_id) {
  for (const auto& e : provider.catalog) {
    if (e.song_id == song_id) return (provider.songs.dir / e.song_id).string();
  }
  return std::nullopt;
}

const TavorinSongProviderVTable kProviderTable = {
    .free = [](uint64_t) {},
    .clone = [](uint64_t handle) { return handle; },
    .catalog = [](uint64_t, TavorinSyncBuffer* out,
                  TavorinCallStatus*) { *out = provider.library->buffer_from(encode_catalog(provider.catalog)); },
    .sources = [](uint64_t, TavorinSyncBuffer* out,
                  TavorinCallStatus*) { *out = provider.library->buffer_from(std::string(4, '\0')); },
    .song_file = [](uint64_t, TavorinSyncBuffer id, TavorinSyncBuffer* out,
                    TavorinCallStatus*) { *out = optional_result(file_of(arg_text(id))); },
    .is_allowed =
        [](uint64_t, TavorinSyncBuffer peer, int8_t* out, TavorinCallStatus*) {
          std::string id = arg_text(peer);
          *out = provider.songs.allowed.empty() || provider.songs.allowed.count(id) ? 1 : 0;
        },
    .shared_song_file =
        [](uint64_t, TavorinSyncBuffer peer, TavorinSyncBuffer id, TavorinSyncBuffer* out, TavorinCallStatus*) {
          arg_text(peer);
          arg_text(id);
          *out = optional_result(std::nullopt);
        },
    .song_details = [](uint64_t, TavorinSyncBuffer id, TavorinSyncBuffer* out,
                       TavorinCallStatus*) {
      arg_text(id);
      *out = optional_result(std::nullopt);
    },
    .log =
        [](uint64_t, TavorinSyncBuffer line, uint8_t*, TavorinCallStatus*) {
          std::fprintf(stderr, "%s\n", arg_text(line).c_str());
        },
};

// ---- Futures, polled to the end on this thread.

struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<int8_t> code;

  static void callback(uint64_t data, int8_t code) {
    auto* self = reinterpret_cast<Waiter*>(data);
    std::lock_guard lock(self->mutex);
    self->code = code;
    self->changed.notify_all();
  }
};

void poll_to_ready(const SyncLibrary& library, const std::string& family, uint64_t future) {
  auto poll = library.function<void(uint64_t, TavorinContinuationCallback, uint64_t)>(
      ("ffi_tavorin_sync_future_poll_" + family).c_str());
  for (;;) {
    Waiter waiter;
    poll(future, &Waiter::callback, reinterpret_cast<uint64_t>(&waiter));
    std::unique_lock lock(waiter.mutex);
    waiter.changed.wait(lock, [&] { return waiter.code.has_value(); });
    if (*waiter.code == TAVORIN_POLL_READY) return;
  }
}

template <class C>
C complete(const SyncLibrary& library, const std::string& family, uint64_t future) {
  poll_to_ready(library, family, future);
  TavorinCallStatus status = fresh_status();
  auto finish = library.function<C(uint64_t, TavorinCallStatus*)>(("ffi_tavorin_sync_future_complete_" + family).c_str());
  auto release = library.function<void(uint64_t)>(("ffi_tavorin_sync_future_free_" + family).c_str());
  if constexpr (std::is_void_v<C>) {
    finish(future, &status);
    release(future);
    library.check(status);
  } else {
    C value = finish(future, &status);
    release(future);
    library.check(status);
    return value;
  }
}

}  // namespace

NodeClient::NodeClient(const SyncLibrary& library, const std::vector<uint8_t>& secret_key, const SongFolder& songs)
    : library_(library) {
  provider.library = &library;
  provider.songs = songs;
  if (!songs.dir.empty()) provider.catalog = scan(library, songs.dir);
  library.function<void(const TavorinSongProviderVTable*)>("tavorin_sync_fn_init_callback_vtable_songprovider")(
      &kProviderTable);
  std::string key;
  put_i32(key, static_cast<int32_t>(secret_key.size()));
  key.append(secret_key.begin(), secret_key.end());
  uint64_t future = library.function<uint64_t(TavorinSyncBuffer, uint64_t)>(
      "tavorin_sync_fn_constructor_syncnode_start")(library.buffer_from(key), kProviderHandle);
  handle_ = complete<uint64_t>(library, "u64", future);
}

NodeClient::~NodeClient() {
  TavorinCallStatus status = fresh_status();
  library_.function<void(uint64_t, TavorinCallStatus*)>("tavorin_sync_fn_free_syncnode")(handle_, &status);
}

uint64_t NodeClient::clone() const {
  return library_.function<uint64_t(uint64_t)>("tavorin_sync_fn_clone_syncnode")(handle_);
}

std::string NodeClient::id() const {
  TavorinCallStatus status = fresh_status();
  auto result = library_.function<TavorinSyncBuffer(uint64_t, TavorinCallStatus*)>(
      "tavorin_sync_fn_method_syncnode_node_id")(clone(), &status);
  library_.check(status);
  return library_.take_string(result);
}

std::string NodeClient::address() const {
  TavorinCallStatus status = fresh_status();
  auto result = library_.function<TavorinSyncBuffer(uint64_t, TavorinCallStatus*)>(
      "tavorin_sync_fn_method_syncnode_address")(clone(), &status);
  library_.check(status);
  return library_.take_string(result);
}

void NodeClient::add_peer_address(const std::string& json) const {
  TavorinCallStatus status = fresh_status();
  library_.function<void(uint64_t, TavorinSyncBuffer, TavorinCallStatus*)>(
      "tavorin_sync_fn_method_syncnode_add_peer_address")(clone(), library_.buffer_from(json), &status);
  library_.check(status);
}

std::vector<CatalogEntry> NodeClient::fetch_catalog(const std::string& peer) const {
  uint64_t future = library_.function<uint64_t(uint64_t, TavorinSyncBuffer)>(
      "tavorin_sync_fn_method_syncnode_fetch_catalog")(clone(), library_.buffer_from(peer));
  return decode_catalog(library_.take(complete<TavorinSyncBuffer>(library_, "buffer", future)));
}

void NodeClient::shutdown() const {
  uint64_t future = library_.function<uint64_t(uint64_t)>("tavorin_sync_fn_method_syncnode_shutdown")(clone());
  complete<void>(library_, "void", future);
}

std::vector<uint8_t> key_from_hex(const std::string& hex) {
  if (hex.size() != 64) throw std::invalid_argument("a key is 64 hex digits");
  std::vector<uint8_t> key;
  for (size_t i = 0; i < hex.size(); i += 2) {
    size_t used = 0;
    int value = std::stoi(hex.substr(i, 2), &used, 16);
    if (used != 2) throw std::invalid_argument("a key is 64 hex digits");
    key.push_back(static_cast<uint8_t>(value));
  }
  return key;
}

std::vector<uint8_t> new_key(const SyncLibrary& library) {
  auto generate = library.function<TavorinSyncBuffer(TavorinCallStatus*)>("tavorin_sync_fn_func_generate_secret_key");
  TavorinCallStatus status = fresh_status();
  TavorinSyncBuffer result = generate(&status);
  library.check(status);
  return lift_bytes(library.take(result));
}

}  // namespace tavorin::cli
