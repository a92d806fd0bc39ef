/*
 * Runs a sync node through the library's exports and answers the library's questions about songs
 * from a folder. Calls go both ways: NodeClient calls exports, and the library calls back through
 * kProviderTable, whose functions read the one global provider. The constructor therefore fills
 * provider first, then registers the table, then starts the node. Methods either return at once
 * with a status to check or return a future that complete waits for. The SyncLibrary must outlive
 * the client, which keeps a reference to it.
 */
#include "sync_node_client.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "tavorin_sync/tavorin_sync_node.h"

namespace tavorin::cli {
namespace {

// ---- The provider: one per process, behind handle 1.

struct FolderProvider {
  // Null until a NodeClient is constructed, so the callbacks can't run before that.
  const SyncLibrary* library = nullptr;
  SongFolder songs;
  std::vector<CatalogEntry> catalog;
};
FolderProvider provider;
constexpr uint64_t kProviderHandle = 1;

// The extension includes its dot and is lowercased first, so "Song.MP3" counts as audio; a name
// without an extension does not.
bool is_audio(const std::filesystem::path& path) {
  static const std::array<const char*, 8> kinds = {".mp3", ".flac", ".ogg", ".opus", ".wav", ".m4a", ".aac", ".aiff"};
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
  return std::find(kinds.begin(), kinds.end(), ext) != kinds.end();
}

std::string hash_with_library(const SyncLibrary& library, const std::string& path) {
  auto hash_file =
      library.fn<TavorinSyncBuffer(TavorinSyncBuffer, TavorinCallStatus*)>("tavorin_sync_fn_func_hash_file");
  TavorinCallStatus status = fresh_status();
  TavorinSyncBuffer result = hash_file(library.buffer_from(path), &status);
  // Checked before the result is read, because a failed call leaves no hash to take.
  library.check(status);
  return library.take_string(result);
}

// Looks at the folder itself, not its subfolders, and has the library hash each audio file, so the
// time this takes grows with the folder's contents. A folder that can't be opened throws.
std::vector<CatalogEntry> scan(const SyncLibrary& library, const std::filesystem::path& dir) {
  std::vector<CatalogEntry> entries;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    if (!item.is_regular_file() || !is_audio(item.path())) continue;
    entries.push_back({item.path().filename().string(), item.path().stem().string(), std::nullopt,
                       hash_with_library(library, item.path().string()), false, std::nullopt});
  }
  // Directory iteration has no set order; sorting by file name keeps the catalog the same from run
  // to run.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.song_id < b.song_id; });
  return entries;
}

std::string arg_text(TavorinSyncBuffer buffer) { return provider.library->take_string(buffer); }
TavorinSyncBuffer optional_result(const std::optional<std::string>& value) {
  return provider.library->buffer_from(testkit::Encoder().opt(value).bytes());
}

// The id must equal a file name found by the scan, so "../x.mp3" or a file added later gives no
// path.
std::optional<std::string> file_of(const std::string& song_id) {
  for (const auto& e : provider.catalog) {
    if (e.song_id == song_id) return (provider.songs.dir / e.song_id).string();
  }
  return std::nullopt;
}

// The handle is ignored throughout, since there is just one provider and it is a global: clone
// returns the same number and free has nothing to release. The table is a constant with static
// lifetime because the library receives only its address and calls through it later.
const TavorinSongProviderVTable kProviderTable = {
    .free = [](uint64_t) {},
    .clone = [](uint64_t handle) { return handle; },
    .catalog = [](uint64_t, TavorinSyncBuffer* out,
                  TavorinCallStatus*) { *out = provider.library->buffer_from(testkit::encode(provider.catalog)); },
    .sources = [](uint64_t, TavorinSyncBuffer* out,
                  TavorinCallStatus*) { *out = provider.library->buffer_from(std::string(4, '\0')); },
    .song_file = [](uint64_t, TavorinSyncBuffer id, TavorinSyncBuffer* out,
                    TavorinCallStatus*) { *out = optional_result(file_of(arg_text(id))); },
    .is_allowed =
        [](uint64_t, TavorinSyncBuffer peer, int8_t* out, TavorinCallStatus*) {
          // Taken before the test, so the buffer is consumed even when admit_any settles the
          // answer.
          std::string id = arg_text(peer);
          *out = provider.songs.admit_any || provider.songs.allowed.count(id) ? 1 : 0;
        },
    .shared_song_file =
        [](uint64_t, TavorinSyncBuffer peer, TavorinSyncBuffer id, TavorinSyncBuffer* out, TavorinCallStatus*) {
          // The texts aren't used, but the argument buffers still have to be taken over from the
          // library. The answer is the same for every peer and song: no file.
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

}  // namespace

NodeClient::NodeClient(const SyncLibrary& library, const std::vector<uint8_t>& secret_key, const SongFolder& songs)
    : library_(library) {
  // The callbacks read provider, so it must be complete before the node starts and can ask for the
  // catalog.
  provider.library = &library;
  provider.songs = songs;
  // An empty dir skips the scan, so a client that shares nothing needs no folder.
  if (!songs.dir.empty()) provider.catalog = scan(library, songs.dir);
  library.fn<void(const TavorinSongProviderVTable*)>("tavorin_sync_fn_init_callback_vtable_songprovider")(
      &kProviderTable);
  // The start export takes the key in serialised form, so the raw bytes are encoded again.
  // Building the string from iterators keeps zero bytes inside the key.
  const std::string key = testkit::Encoder().str(std::string(secret_key.begin(), secret_key.end())).bytes();
  uint64_t future = library.fn<uint64_t(TavorinSyncBuffer, uint64_t)>(
      "tavorin_sync_fn_constructor_syncnode_start")(library.buffer_from(key), kProviderHandle);
  // If start fails this throws, and the destructor, which would free handle_, does not run.
  handle_ = complete<uint64_t>(library, "u64", future);
}

// Passes handle_ itself, not a clone, to end this client's hold on the node. The status is not
// examined, as a destructor must not throw.
NodeClient::~NodeClient() {
  TavorinCallStatus status = fresh_status();
  library_.fn<void(uint64_t, TavorinCallStatus*)>("tavorin_sync_fn_free_syncnode")(handle_, &status);
}

// Methods hand a fresh clone to each call and never free it here, which keeps handle_ itself for
// the destructor.
uint64_t NodeClient::clone() const {
  return library_.fn<uint64_t(uint64_t)>("tavorin_sync_fn_clone_syncnode")(handle_);
}

std::string NodeClient::id() const {
  TavorinCallStatus status = fresh_status();
  auto result = library_.fn<TavorinSyncBuffer(uint64_t, TavorinCallStatus*)>(
      "tavorin_sync_fn_method_syncnode_node_id")(clone(), &status);
  library_.check(status);
  return library_.take_string(result);
}

std::string NodeClient::address() const {
  TavorinCallStatus status = fresh_status();
  auto result = library_.fn<TavorinSyncBuffer(uint64_t, TavorinCallStatus*)>(
      "tavorin_sync_fn_method_syncnode_address")(clone(), &status);
  library_.check(status);
  return library_.take_string(result);
}

void NodeClient::add_peer_address(const std::string& json) const {
  TavorinCallStatus status = fresh_status();
  library_.fn<void(uint64_t, TavorinSyncBuffer, TavorinCallStatus*)>(
      "tavorin_sync_fn_method_syncnode_add_peer_address")(clone(), library_.buffer_from(json), &status);
  library_.check(status);
}

// Asks the peer over the network and blocks until the future completes.
std::vector<CatalogEntry> NodeClient::fetch_catalog(const std::string& peer) const {
  uint64_t future = library_.fn<uint64_t(uint64_t, TavorinSyncBuffer)>(
      "tavorin_sync_fn_method_syncnode_fetch_catalog")(clone(), library_.buffer_from(peer));
  // The entries are read from the library's buffer where it stands.
  struct Answer {
    const SyncLibrary& library;
    TavorinSyncBuffer buffer;
    // Runs after the return value has been decoded, and also when decoding throws. If complete
    // throws instead, no Answer exists and there is no buffer to free.
    ~Answer() { library.free_buffer(buffer); }
  } answer{library_, complete<TavorinSyncBuffer>(library_, "buffer", future)};
  return testkit::decode_songs(
      std::string_view(reinterpret_cast<const char*>(answer.buffer.data), static_cast<size_t>(answer.buffer.length)));
}

// Waits for the node to stop, but leaves handle_ valid; the destructor still frees it.
void NodeClient::shutdown() const {
  uint64_t future = library_.fn<uint64_t(uint64_t)>("tavorin_sync_fn_method_syncnode_shutdown")(clone());
  complete<void>(library_, "void", future);
}

// Each pair of digits becomes one byte, so "7f" gives 127 and 64 digits give 32 bytes.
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
  auto generate = library.fn<TavorinSyncBuffer(TavorinCallStatus*)>("tavorin_sync_fn_func_generate_secret_key");
  TavorinCallStatus status = fresh_status();
  TavorinSyncBuffer result = generate(&status);
  library.check(status);
  // The library returns the key serialised; lifting leaves the raw bytes that the NodeClient
  // constructor expects.
  return testkit::lift_bytes(library.take(result));
}

}  // namespace tavorin::cli
