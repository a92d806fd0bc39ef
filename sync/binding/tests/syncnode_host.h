// A host for SyncNode tests: the library loaded with dlopen, a SongProvider
// implemented through the registered function table over a temporary
// directory of song files, and nodes driven only through the exports, their
// futures polled from the calling thread until ready.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_host.h"
#include "tavorin_sync/tavorin_sync_node.h"
#include "testkit/host_codec.h"
#include "testkit/host_records.h"

namespace node_host {

namespace testkit = tavorin::testkit;
using Library = testkit::SyncLibrary;

using testkit::Decoder;
using testkit::Encoder;
using testkit::Song;
using testkit::Source;
using testkit::decode_songs;
using testkit::decode_sources;
using testkit::encode;

// A SyncError as text: "Failed: <message>", "NotAllowed", ...; an unexpected
// failure as "unexpected: <message>".
inline std::string describe_failure(const Library& lib, TavorinCallStatus& status) {
  std::string bytes = lib.take_string(status.error_buf);
  if (status.code == TAVORIN_STATUS_UNEXPECTED) return "unexpected: " + bytes;
  if (status.code == TAVORIN_STATUS_CANCELLED) return "cancelled";
  try {
    return testkit::decode_sync_error(bytes).describe();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// What a call gave: its value, or its failure described as above.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::string failure;
  bool ok() const { return value.has_value(); }
};

// Host objects handed to the library are never destroyed: the library may
// call one (a provider's log, any object's free) after a test is over, while
// its tasks wind down. This keeps `made` reachable for the rest of the process.
template <class T>
T& keep_for_process(T* made) {
  static auto* all = new std::vector<std::unique_ptr<T>>;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  all->push_back(std::unique_ptr<T>(made));
  return *all->back();
}

// Removes `dir` with everything in it when the process ends: the objects
// that own such folders live for the whole process (keep_for_process).
inline void remove_at_exit(const std::filesystem::path& dir) {
  static auto* dirs = new std::vector<std::filesystem::path>;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (dirs->empty()) {
    std::atexit([] {
      std::lock_guard lock(mutex);
      std::error_code ignored;
      for (const auto& d : *dirs) std::filesystem::remove_all(d, ignored);
    });
  }
  dirs->push_back(dir);
}

// ---- The host's SongProvider.

class Provider {
 public:
  enum class Admit { Allow, Deny, Fail };

  static Provider& make() { return keep_for_process(new Provider); }
  // Removes the song files; the object itself stays.
  void remove_files() { std::filesystem::remove_all(dir_); }
  Provider(const Provider&) = delete;

  uint64_t handle() { return reinterpret_cast<uint64_t>(this) | 1; }
  static Provider& of(uint64_t handle) { return *reinterpret_cast<Provider*>(handle & ~uint64_t{1}); }

  const std::filesystem::path& dir() const { return dir_; }

  // Writes a song file and lists it in the catalog.
  void add_song_file(const Song& song, const std::string& contents) {
    std::ofstream(dir_ / song.song_id, std::ios::binary) << contents;
    add_entry(song);
  }
  void add_entry(const Song& song) {
    std::lock_guard lock(mutex_);
    catalog_.push_back(song);
  }
  // The catalog answers these bytes as they stand instead of its songs.
  void answer_catalog_with(std::string encoded) {
    std::lock_guard lock(mutex_);
    catalog_bytes_ = std::move(encoded);
  }
  void set_sources(std::vector<Source> sources) {
    std::lock_guard lock(mutex_);
    sources_ = std::move(sources);
  }
  void set_details(const std::string& song_id, const std::string& json) {
    std::lock_guard lock(mutex_);
    details_[song_id] = json;
  }
  // is_allowed answers after `delay`.
  void admit(Admit admit, std::chrono::milliseconds delay = {}) {
    admit_ = admit;
    admit_delay_ms_ = static_cast<int>(delay.count());
  }
  // The named method reports STATUS_UNEXPECTED with "<method> is broken".
  void break_method(const std::string& method) {
    std::lock_guard lock(mutex_);
    broken_ = method;
  }

  std::vector<std::string> logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  // Waits until `n` lines were logged.
  bool wait_for_logs(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (logs().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::vector<std::string> asked_is_allowed() const {
    std::lock_guard lock(mutex_);
    return asked_is_allowed_;
  }
  int frees() const { return frees_; }

  static const TavorinSongProviderVTable table;

 private:
  Provider() : dir_(make_dir()) {}

  static std::filesystem::path make_dir() {
    std::random_device random;
    auto dir = std::filesystem::temp_directory_path() / ("tavorin-node-test-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    remove_at_exit(dir);
    return dir;
  }

  // True (with the status written) when `method` is the broken one.
  bool broken(const std::string& method, TavorinCallStatus* status, const Library& lib) {
    std::lock_guard lock(mutex_);
    if (broken_ != method) return false;
    status->code = TAVORIN_STATUS_UNEXPECTED;
    status->error_buf = lib.buffer_from(method + " is broken");
    return true;
  }

  static const Library& lib();
  static std::string text(TavorinSyncBuffer buffer) { return lib().take_string(buffer); }
  static TavorinSyncBuffer optional_text(const std::optional<std::string>& value) {
    return lib().buffer_from(Encoder().opt(value).bytes());
  }

  static void on_catalog(uint64_t h, TavorinSyncBuffer* out, TavorinCallStatus* st) {
    auto& self = of(h);
    if (self.broken("catalog", st, lib())) return;
    std::lock_guard lock(self.mutex_);
    *out = lib().buffer_from(self.catalog_bytes_ ? *self.catalog_bytes_ : encode(self.catalog_));
  }
  static void on_sources(uint64_t h, TavorinSyncBuffer* out, TavorinCallStatus* st) {
    auto& self = of(h);
    if (self.broken("sources", st, lib())) return;
    std::lock_guard lock(self.mutex_);
    *out = lib().buffer_from(encode(self.sources_));
  }
  static void on_song_file(uint64_t h, TavorinSyncBuffer id, TavorinSyncBuffer* out, TavorinCallStatus* st) {
    auto& self = of(h);
    std::string song = text(id);
    if (self.broken("song_file", st, lib())) return;
    auto path = self.dir_ / song;
    *out = optional_text(std::filesystem::exists(path) ? std::optional(path.string()) : std::nullopt);
  }
  static void on_is_allowed(uint64_t h, TavorinSyncBuffer peer, int8_t* out, TavorinCallStatus* st) {
    auto& self = of(h);
    {
      std::lock_guard lock(self.mutex_);
      self.asked_is_allowed_.push_back(text(peer));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(self.admit_delay_ms_.load()));
    if (self.admit_ == Admit::Fail) {
      st->code = TAVORIN_STATUS_UNEXPECTED;
      st->error_buf = lib().buffer_from("is_allowed is broken");
      return;
    }
    *out = self.admit_ == Admit::Allow ? 1 : 0;
  }
  static void on_shared_song_file(uint64_t, TavorinSyncBuffer peer, TavorinSyncBuffer id, TavorinSyncBuffer* out,
                                  TavorinCallStatus*) {
    text(peer);
    text(id);
    *out = optional_text(std::nullopt);
  }
  static void on_song_details(uint64_t h, TavorinSyncBuffer id, TavorinSyncBuffer* out, TavorinCallStatus* st) {
    auto& self = of(h);
    std::string song = text(id);
    if (self.broken("song_details", st, lib())) return;
    std::lock_guard lock(self.mutex_);
    auto it = self.details_.find(song);
    *out = optional_text(it == self.details_.end() ? std::nullopt : std::optional(it->second));
  }
  static void on_log(uint64_t h, TavorinSyncBuffer line, uint8_t*, TavorinCallStatus*) {
    auto& self = of(h);
    std::string logged = text(line);
    std::lock_guard lock(self.mutex_);
    self.logs_.push_back(std::move(logged));
  }

  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::vector<Song> catalog_;
  std::optional<std::string> catalog_bytes_;
  std::vector<Source> sources_;
  std::map<std::string, std::string> details_;
  std::string broken_;
  std::atomic<Admit> admit_ = Admit::Allow;
  std::atomic<int> admit_delay_ms_ = 0;
  std::vector<std::string> logs_;
  std::vector<std::string> asked_is_allowed_;
  std::atomic<int> frees_ = 0;
};

inline const TavorinSongProviderVTable Provider::table = {
    .free = [](uint64_t h) { ++of(h).frees_; },
    .clone = [](uint64_t h) { return h; },
    .catalog = &Provider::on_catalog,
    .sources = &Provider::on_sources,
    .song_file = &Provider::on_song_file,
    .is_allowed = &Provider::on_is_allowed,
    .shared_song_file = &Provider::on_shared_song_file,
    .song_details = &Provider::on_song_details,
    .log = &Provider::on_log,
};

// The library the providers talk to; every test of this host uses one.
inline const Library*& current_library() {
  static const Library* library = nullptr;
  return library;
}
inline const Library& Provider::lib() { return *current_library(); }

// ---- Calls through the exports.

inline TavorinSyncBuffer raw(const std::string& text) { return current_library()->buffer_from(text); }

// Polls `future` of `family` until ready, completes and frees it.
template <class C>
C finish_future(const std::string& family, uint64_t future, TavorinCallStatus& status) {
  return testkit::complete_future<C>(*current_library(), family, future, status);
}

// A buffer future's outcome, its bytes turned into T by `decode`.
template <class T, class Decode>
Outcome<T> buffer_outcome(uint64_t future, Decode decode) {
  TavorinCallStatus status;
  TavorinSyncBuffer buffer = finish_future<TavorinSyncBuffer>("buffer", future, status);
  Outcome<T> outcome;
  if (status.code != TAVORIN_STATUS_OK) {
    outcome.failure = describe_failure(*current_library(), status);
  } else {
    outcome.value = decode(current_library()->take_string(buffer));
  }
  return outcome;
}

class Node {
 public:
  // Starts a node; ok() is false (and `failure` says why) when start failed.
  static Outcome<uint64_t> start(const std::string& key, Provider& provider) { return start(key, provider.handle()); }
  // Other hosts bring their own SongProvider: they pass its handle.
  static Outcome<uint64_t> start(const std::string& key, uint64_t provider_handle) {
    const Library& lib = *current_library();
    std::string encoded = Encoder().str(key).bytes();  // a byte sequence is encoded like a string
    uint64_t future = lib.fn<uint64_t(TavorinSyncBuffer, uint64_t)>("tavorin_sync_fn_constructor_syncnode_start")(
        raw(encoded), provider_handle);
    TavorinCallStatus status;
    uint64_t handle = finish_future<uint64_t>("u64", future, status);
    Outcome<uint64_t> outcome;
    if (status.code != TAVORIN_STATUS_OK) {
      outcome.failure = describe_failure(lib, status);
    } else {
      outcome.value = handle;
    }
    return outcome;
  }

  Node(const std::string& key, Provider& provider) : Node(key, provider.handle()) {}
  Node(const std::string& key, uint64_t provider_handle) {
    auto started = start(key, provider_handle);
    if (!started.ok()) throw std::runtime_error("start failed: " + started.failure);
    handle_ = *started.value;
  }
  ~Node() {
    TavorinCallStatus status = testkit::fresh_status();
    lib().fn<void(uint64_t, TavorinCallStatus*)>("tavorin_sync_fn_free_syncnode")(handle_, &status);
  }
  Node(const Node&) = delete;

  // The host's own reference; calls take a clone of it.
  uint64_t handle() const { return handle_; }
  std::string id() const { return text_method("tavorin_sync_fn_method_syncnode_node_id"); }
  std::string address() const { return text_method("tavorin_sync_fn_method_syncnode_address"); }
  // "" on success, else the failure.
  std::string add_peer_address(const std::string& json) const {
    TavorinCallStatus status = testkit::fresh_status();
    lib().fn<void(uint64_t, TavorinSyncBuffer, TavorinCallStatus*)>("tavorin_sync_fn_method_syncnode_add_peer_address")(
        clone(), raw(json), &status);
    return status.code == TAVORIN_STATUS_OK ? "" : describe_failure(lib(), status);
  }
  // Lets this node reach `other` without any look-up.
  void introduce(const Node& other) const { EXPECT_EQ(add_peer_address(other.address()), ""); }

  Outcome<std::vector<Song>> fetch_catalog(const std::string& peer) const {
    uint64_t future = lib().fn<uint64_t(uint64_t, TavorinSyncBuffer)>("tavorin_sync_fn_method_syncnode_fetch_catalog")(
        clone(), raw(peer));
    return buffer_outcome<std::vector<Song>>(future, decode_songs);
  }
  Outcome<std::string> fetch_details(const std::string& peer, const std::string& song_id) const {
    uint64_t future = lib().fn<uint64_t(uint64_t, TavorinSyncBuffer, TavorinSyncBuffer)>(
        "tavorin_sync_fn_method_syncnode_fetch_details")(clone(), raw(peer), raw(song_id));
    return buffer_outcome<std::string>(future, [](std::string bytes) { return bytes; });
  }
  Outcome<std::vector<Source>> fetch_sources(const std::string& peer) const {
    uint64_t future = lib().fn<uint64_t(uint64_t, TavorinSyncBuffer)>("tavorin_sync_fn_method_syncnode_fetch_sources")(
        clone(), raw(peer));
    return buffer_outcome<std::vector<Source>>(future, decode_sources);
  }
  // The kind, or "none".
  std::string connection_kind(const std::string& peer) const {
    uint64_t future = lib().fn<uint64_t(uint64_t, TavorinSyncBuffer)>(
        "tavorin_sync_fn_method_syncnode_connection_kind")(clone(), raw(peer));
    auto kind = buffer_outcome<std::optional<std::string>>(future, [](std::string bytes) {
      Decoder d(std::move(bytes));
      return d.opt();
    });
    EXPECT_TRUE(kind.ok()) << kind.failure;
    return kind.ok() && *kind.value ? **kind.value : "none";
  }
  bool wait_until_online(uint32_t seconds) const {
    uint64_t future =
        lib().fn<uint64_t(uint64_t, uint32_t)>("tavorin_sync_fn_method_syncnode_wait_until_online")(clone(), seconds);
    TavorinCallStatus status;
    int8_t online = finish_future<int8_t>("i8", future, status);
    EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
    return online == 1;
  }
  // The call's status code.
  int8_t shutdown() const {
    uint64_t future = lib().fn<uint64_t(uint64_t)>("tavorin_sync_fn_method_syncnode_shutdown")(clone());
    TavorinCallStatus status;
    finish_future<void>("void", future, status);
    return status.code;
  }

 protected:
  // Open to hosts that add methods of their own (see transfer_host.h).
  static const Library& lib() { return *current_library(); }
  uint64_t clone() const { return lib().fn<uint64_t(uint64_t)>("tavorin_sync_fn_clone_syncnode")(handle_); }
  std::string text_method(const char* name) const {
    TavorinCallStatus status = testkit::fresh_status();
    auto buffer = lib().fn<TavorinSyncBuffer(uint64_t, TavorinCallStatus*)>(name)(clone(), &status);
    EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
    return lib().take_string(buffer);
  }

 private:
  uint64_t handle_ = 0;
};

inline std::string random_key() {
  std::random_device random;
  std::string key(32, '\0');
  for (auto& c : key) c = static_cast<char>(random());
  return key;
}

// Loads `library`, registers the provider table with it and makes it the one
// the host's calls go to.
inline void use_library(const Library& library) {
  library.fn<void(const TavorinSongProviderVTable*)>("tavorin_sync_fn_init_callback_vtable_songprovider")(
      &Provider::table);
  current_library() = &library;
}

}  // namespace node_host
