// tavorin fetch PEER SONG_ID DEST --peer-address JSON [--shared]: downloads a
// song from another device the way the app does, through the loaded sync
// library: a node of its own (a fresh key, answering nobody), the peer's
// address given directly, fetch_song (or fetch_shared_song) with a progress
// bar drawn from on_progress. An interrupted download resumes on the next
// run from DEST.partial.
//
// --key HEX fetches as the device of that secret key (from `tavorin keygen`)
// instead of a fresh one; `tavorin fetch --key HEX --print-id` only prints
// that device's id, for the answering node's list of allowed devices.
// --stop-after BYTES ends the process abruptly once that many bytes of the
// song are held, as when the app is closed mid-transfer (for the demo).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "command.h"
#include "console.h"
#include "sync_host.h"
#include "tavorin_sync/tavorin_sync_async.h"

namespace tavorin::cli {
namespace {

const SyncLibrary* library = nullptr;

uint64_t complete_u64(uint64_t future) { return complete<uint64_t>(*library, "u64", future); }
void complete_void(uint64_t future) { complete<void>(*library, "void", future); }

// ---- A provider with nothing to give: this node only asks.

void free_buffer(TavorinSyncBuffer buffer) { library->take(buffer); }
void empty_list(uint64_t, TavorinSyncBuffer* out, TavorinCallStatus*) {
  *out = library->buffer_from(std::string_view("\0\0\0\0", 4));
}
void no_song(uint64_t, TavorinSyncBuffer id, TavorinSyncBuffer* out, TavorinCallStatus*) {
  free_buffer(id);
  *out = library->buffer_from(std::string_view("\0", 1));
}
void nobody(uint64_t, TavorinSyncBuffer peer, int8_t* out, TavorinCallStatus*) {
  free_buffer(peer);
  *out = 0;
}
void no_shared_song(uint64_t, TavorinSyncBuffer peer, TavorinSyncBuffer id, TavorinSyncBuffer* out,
                    TavorinCallStatus*) {
  free_buffer(peer);
  no_song(0, id, out, nullptr);
}
void log_line(uint64_t, TavorinSyncBuffer line, uint8_t*, TavorinCallStatus*) {
  std::fprintf(stderr, "node: %s\n", library->take_string(line).c_str());
}

const TavorinSongProviderVTable kProvider = {
    .free = [](uint64_t) {},
    .clone = [](uint64_t handle) { return handle; },
    .catalog = empty_list,
    .sources = empty_list,
    .song_file = no_song,
    .is_allowed = nobody,
    .shared_song_file = no_shared_song,
    .song_details = no_song,
    .log = log_line,
};

// ---- The progress bar.

struct Bar {
  std::optional<uint64_t> stop_after;
  uint64_t first = 0;
  bool started = false;
  int last_drawn = -1;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};
Bar bar;

// Redrawn in place on a terminal for every tenth of a percent; elsewhere one
// line per tenth of the way.
void draw(uint64_t received, uint64_t total) {
  constexpr int kWidth = 40;
  static const bool terminal = stderr_is_terminal();
  int permille = total == 0 ? 1000 : static_cast<int>(received * 1000 / total);
  int step = terminal ? permille : permille / 100 * 100;
  if (step == bar.last_drawn) return;
  bar.last_drawn = step;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - bar.began).count();
  double rate = seconds > 0 ? static_cast<double>(received - bar.first) / seconds / 1e6 : 0;
  int filled = permille * kWidth / 1000;
  std::fprintf(stderr, "%s[%.*s%*s] %5.1f%%  %.1f / %.1f MiB  %.0f MB/s%s", terminal ? "\r" : "", filled,
               "########################################", kWidth - filled, "", permille / 10.0,
               static_cast<double>(received) / 1048576.0, static_cast<double>(total) / 1048576.0, rate,
               terminal ? "" : "\n");
}

void on_progress(uint64_t, uint64_t received, uint64_t total, uint8_t*, TavorinCallStatus*) {
  if (!bar.started) {
    bar.started = true;
    bar.first = received;
    if (received > 0) std::fprintf(stderr, "resuming with %llu bytes already here\n",
                                   static_cast<unsigned long long>(received));
  }
  draw(received, total);
  if (bar.stop_after && received >= *bar.stop_after && received < total) {
    std::fprintf(stderr, "%sstopping abruptly at %llu bytes\n", stderr_is_terminal() ? "\n" : "",
                 static_cast<unsigned long long>(received));
    std::fflush(stderr);
    std::_Exit(3);
  }
}

const TavorinTransferProgressVTable kProgress = {
    .free = [](uint64_t) {},
    .clone = [](uint64_t handle) { return handle; },
    .on_progress = on_progress,
};

// ---- The command.

struct Arguments {
  std::string peer, song_id, dest, address, key_hex;
  bool shared = false;
  bool print_id = false;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments args;
  std::string positional[3];
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--shared") {
      args.shared = true;
    } else if (word == "--print-id") {
      args.print_id = true;
    } else if (word == "--key" && i + 1 < argc) {
      args.key_hex = argv[++i];
    } else if (word == "--peer-address" && i + 1 < argc) {
      args.address = argv[++i];
    } else if (word == "--stop-after" && i + 1 < argc) {
      bar.stop_after = std::strtoull(argv[++i], nullptr, 10);
    } else if (word.rfind("--", 0) == 0 || count == 3) {
      return std::nullopt;
    } else {
      positional[count++] = word;
    }
  }
  if (args.print_id) {
    if (count != 0 || args.key_hex.empty()) return std::nullopt;
    return args;
  }
  if (count != 3 || args.address.empty()) return std::nullopt;
  args.peer = positional[0];
  args.song_id = positional[1];
  args.dest = positional[2];
  return args;
}

// The serialised byte sequence of a key given in hex.
std::optional<std::string> key_from_hex(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  std::string key;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    std::string pair = hex.substr(i, 2);
    long byte = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return std::nullopt;
    key.push_back(static_cast<char>(byte));
  }
  return std::string("\0\0\0\x20", 4) + key;
}

uint64_t start_node(const std::string& key_hex) {
  TavorinSyncBuffer key;
  if (key_hex.empty()) {
    TavorinCallStatus status = fresh_status();
    key = library->fn<TavorinSyncBuffer(TavorinCallStatus*)>("tavorin_sync_fn_func_generate_secret_key")(&status);
    library->check(status);
  } else {
    auto bytes = key_from_hex(key_hex);
    if (!bytes) throw std::runtime_error("a key is 64 hex digits");
    key = library->buffer_from(*bytes);
  }
  return complete_u64(library->fn<uint64_t(TavorinSyncBuffer, uint64_t)>(
      "tavorin_sync_fn_constructor_syncnode_start")(key, 1));
}

uint64_t clone(uint64_t node) { return library->fn<uint64_t(uint64_t)>("tavorin_sync_fn_clone_syncnode")(node); }

// The host's reference to its node, given back however the command ends.
class OwnedNode {
 public:
  explicit OwnedNode(uint64_t handle) : handle_(handle) {}
  ~OwnedNode() {
    TavorinCallStatus status = fresh_status();
    library->fn<void(uint64_t, TavorinCallStatus*)>("tavorin_sync_fn_free_syncnode")(handle_, &status);
  }
  OwnedNode(const OwnedNode&) = delete;
  OwnedNode& operator=(const OwnedNode&) = delete;
  uint64_t get() const { return handle_; }

 private:
  uint64_t handle_;
};

int fetch(int argc, char** argv) {
  try {
    // Never unloaded: the library's runtime threads live until the process ends.
    SyncLibrary& loaded = *new SyncLibrary(sync_library_path(argc, argv));
    library = &loaded;
    auto args = parse(argc, argv);
    if (!args) {
      std::fprintf(stderr,
                   "usage: tavorin fetch PEER SONG_ID DEST --peer-address JSON [--shared] [--key HEX]"
                   " [--stop-after BYTES]\n       tavorin fetch --key HEX --print-id\n");
      return 2;
    }
    loaded.fn<void(const TavorinSongProviderVTable*)>("tavorin_sync_fn_init_callback_vtable_songprovider")(
        &kProvider);
    loaded.fn<void(const TavorinTransferProgressVTable*)>(
        "tavorin_sync_fn_init_callback_vtable_transferprogress")(&kProgress);
    const OwnedNode owned(start_node(args->key_hex));
    const uint64_t node = owned.get();
    if (args->print_id) {
      TavorinCallStatus status = fresh_status();
      auto id = loaded.fn<TavorinSyncBuffer(uint64_t, TavorinCallStatus*)>(
          "tavorin_sync_fn_method_syncnode_node_id")(clone(node), &status);
      loaded.check(status);
      std::printf("%s\n", loaded.take_string(id).c_str());
      return 0;
    }

    TavorinCallStatus status = fresh_status();
    loaded.fn<void(uint64_t, TavorinSyncBuffer, TavorinCallStatus*)>(
        "tavorin_sync_fn_method_syncnode_add_peer_address")(clone(node), loaded.buffer_from(args->address), &status);
    loaded.check(status);

    const char* method = args->shared ? "tavorin_sync_fn_method_syncnode_fetch_shared_song"
                                      : "tavorin_sync_fn_method_syncnode_fetch_song";
    uint64_t future = loaded.fn<uint64_t(uint64_t, TavorinSyncBuffer, TavorinSyncBuffer, TavorinSyncBuffer,
                                               uint64_t)>(method)(clone(node), loaded.buffer_from(args->peer),
                                                                  loaded.buffer_from(args->song_id),
                                                                  loaded.buffer_from(args->dest), 3);
    try {
      complete_void(future);
    } catch (...) {
      if (bar.started && stderr_is_terminal()) std::fprintf(stderr, "\n");
      throw;
    }
    if (stderr_is_terminal()) std::fprintf(stderr, "\n");
    std::printf("%s verified\n", args->dest.c_str());
    complete_void(library->fn<uint64_t(uint64_t)>("tavorin_sync_fn_method_syncnode_shutdown")(clone(node)));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavorin fetch: %s\n", error.what());
    return 1;
  }
}

}  // namespace

TAVORIN_COMMAND("fetch",
                "PEER SONG_ID DEST --peer-address JSON [--shared] [--key HEX] [--stop-after BYTES]  download a song",
                fetch);

}  // namespace tavorin::cli
