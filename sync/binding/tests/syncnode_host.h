// A host for SyncNode tests: the library loaded with dlopen, a SongProvider
// implemented through the registered function table over a temporary
// directory of song files, and nodes driven only through the exports, their
// futures polled from the calling thread until ready.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

namespace node_host {

using async_host::Library;

// ---- The value encoding, host side: big-endian, i32 lengths.

class Encoder {
 public:
  Encoder& u8(uint8_t v) { bytes_.push_back(static_cast<char>(v)); return *this; }
  Encoder& i32(int32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<uint8_t>(static_cast<uint32_t>(v) >> shift));
    return *this;
  }
  Encoder& str(const std::string& s) { i32(static_cast<int32_t>(s.size())); bytes_ += s; return *this; }
  Encoder& opt(const std::optional<std::string>& s) { return s ? u8(1).str(*s) : u8(0); }
  Encoder& flag(bool b) { return u8(b ? 1 : 0); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class Decoder {
 public:
  explicit Decoder(std::string bytes) : bytes_(std::move(bytes)) {}
  uint8_t u8() {
    if (at_ >= bytes_.size()) throw std::runtime_error("short buffer");
    return static_cast<uint8_t>(bytes_[at_++]);
  }
  int32_t i32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return static_cast<int32_t>(v);
  }
  std::string str() {
    auto n = static_cast<size_t>(i32());
    if (at_ + n > bytes_.size()) throw std::runtime_error("short string");
    std::string s = bytes_.substr(at_, n);
    at_ += n;
    return s;
  }
  std::optional<std::string> opt() { return u8() ? std::optional(str()) : std::nullopt; }
  bool flag() { return u8() != 0; }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

struct Song {
  std::string song_id;
  std::string title;
  std::optional<std::string> artist;
  std::string audio_hash;
  bool needs_split = false;
  std::optional<std::string> details_version;
  bool operator==(const Song&) const = default;
};

struct Source {
  std::string source_id, kind, name, address;
  std::vector<std::string> alternate_addresses;
  std::optional<std::string> username;
  bool legacy_auth = false;
  std::string secret;
  bool operator==(const Source&) const = default;
};

inline std::string encode(const std::vector<Song>& songs) {
  Encoder e;
  e.i32(static_cast<int32_t>(songs.size()));
  for (const auto& s : songs) {
    e.str(s.song_id).str(s.title).opt(s.artist).str(s.audio_hash).opt(std::nullopt).opt(std::nullopt);
    e.flag(s.needs_split).opt(s.details_version);
  }
  return e.bytes();
}

inline std::vector<Song> decode_songs(std::string bytes) {
  Decoder d(std::move(bytes));
  std::vector<Song> songs(static_cast<size_t>(d.i32()));
  for (auto& s : songs) {
    s.song_id = d.str();
    s.title = d.str();
    s.artist = d.opt();
    s.audio_hash = d.str();
    d.opt();
    d.opt();
    s.needs_split = d.flag();
    s.details_version = d.opt();
  }
  if (!d.done()) throw std::runtime_error("junk after songs");
  return songs;
}

inline std::string encode(const std::vector<Source>& sources) {
  Encoder e;
  e.i32(static_cast<int32_t>(sources.size()));
  for (const auto& s : sources) {
    e.str(s.source_id).str(s.kind).str(s.name).str(s.address).i32(static_cast<int32_t>(s.alternate_addresses.size()));
    for (const auto& a : s.alternate_addresses) e.str(a);
    e.opt(std::nullopt).opt(std::nullopt).opt(std::nullopt).opt(s.username).opt(std::nullopt);
    e.flag(s.legacy_auth).str(s.secret);
  }
  return e.bytes();
}

inline std::vector<Source> decode_sources(std::string bytes) {
  Decoder d(std::move(bytes));
  std::vector<Source> sources(static_cast<size_t>(d.i32()));
  for (auto& s : sources) {
    s.source_id = d.str();
    s.kind = d.str();
    s.name = d.str();
    s.address = d.str();
    s.alternate_addresses.resize(static_cast<size_t>(d.i32()));
    for (auto& a : s.alternate_addresses) a = d.str();
    d.opt();
    d.opt();
    d.opt();
    s.username = d.opt();
    d.opt();
    s.legacy_auth = d.flag();
    s.secret = d.str();
  }
  if (!d.done()) throw std::runtime_error("junk after sources");
  return sources;
}

// A SyncError as text: "Failed: <message>", "NotAllowed", ...; an unexpected
// failure as "unexpected: <message>".
inline std::string describe_failure(const Library& lib, TavorinCallStatus& status) {
  std::string bytes = async_host::take_text(lib, status.error_buf);
  if (status.code == TAVORIN_STATUS_UNEXPECTED) return "unexpected: " + bytes;
  if (status.code == TAVORIN_STATUS_CANCELLED) return "cancelled";
  Decoder d(bytes);
  static const char* names[] = {"?", "Failed", "Unreachable", "NotAllowed", "NotFound", "OldVersion"};
  int32_t variant = d.i32();
  if (variant < 1 || variant > 5) return "bad variant";
  if (variant == 1) return "Failed: " + d.str();
  return names[variant];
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
    return dir;
  }

  // True (with the status written) when `method` is the broken one.
  bool broken(const std::string& method, TavorinCallStatus* status, const Library& lib) {
    std::lock_guard lock(mutex_);
    if (broken_ != method) return false;
    status->code = TAVORIN_STATUS_UNEXPECTED;
    status->error_buf = async_host::make_buffer(lib, method + " is broken");
    return true;
  }

  static const Library& lib();
  static std::string text(TavorinSyncBuffer buffer) { return async_host::take_text(lib(), buffer); }
  static TavorinSyncBuffer optional_text(const std::optional<std::string>& value) {
    return async_host::make_buffer(lib(), Encoder().opt(value).bytes());
  }

  static void on_catalog(uint64_t h, TavorinSyncBuffer* out, TavorinCallStatus* st) {
    auto& self = of(h);
    if (self.broken("catalog", st, lib())) return;
    std::lock_guard lock(self.mutex_);
    *out = async_host::make_buffer(lib(), encode(self.catalog_));
  }
  static void on_sources(uint64_t h, TavorinSyncBuffer* out, TavorinCallStatus* st) {
    auto& self = of(h);
    if (self.broken("sources", st, lib())) return;
    std::lock_guard lock(self.mutex_);
    *out = async_host::make_buffer(lib(), encode(self.sources_));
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
      st->error_buf = async_host::make_buffer(lib(), "is_allowed is broken");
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

inline TavorinSyncBuffer raw(const std::string& text) { return async_host::make_buffer(*current_library(), text); }

// Polls `future` until its continuation says ready; false if a continuation
// does not come within `limit`.
inline bool poll_to_ready(const Library& lib, const std::string& family, uint64_t future,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto poll = lib.fn<void(uint64_t, TavorinContinuationCallback, uint64_t)>("ffi_tavorin_sync_future_poll_" + family);
  for (;;) {
    async_host::Continuations one;
    poll(future, &async_host::Continuations::callback, one.data());
    if (!one.wait_for(1, limit)) return false;
    if (one.last() == TAVORIN_POLL_READY) return true;
  }
}

// Polls `future` of `family` until ready, completes and frees it.
template <class C>
C finish_future(const std::string& family, uint64_t future, TavorinCallStatus& status) {
  const Library& lib = *current_library();
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(poll_to_ready(lib, family, future)) << "no continuation after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() << " ms";
  status = async_host::clean_status();
  if constexpr (std::is_void_v<C>) {
    lib.fn<void(uint64_t, TavorinCallStatus*)>("ffi_tavorin_sync_future_complete_" + family)(future, &status);
    lib.fn<void(uint64_t)>("ffi_tavorin_sync_future_free_" + family)(future);
  } else {
    C value = lib.fn<C(uint64_t, TavorinCallStatus*)>("ffi_tavorin_sync_future_complete_" + family)(future, &status);
    lib.fn<void(uint64_t)>("ffi_tavorin_sync_future_free_" + family)(future);
    return value;
  }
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
    outcome.value = decode(async_host::take_text(*current_library(), buffer));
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
    TavorinCallStatus status = async_host::clean_status();
    lib().fn<void(uint64_t, TavorinCallStatus*)>("tavorin_sync_fn_free_syncnode")(handle_, &status);
  }
  Node(const Node&) = delete;

  std::string id() const { return text_method("tavorin_sync_fn_method_syncnode_node_id"); }
  std::string address() const { return text_method("tavorin_sync_fn_method_syncnode_address"); }
  // "" on success, else the failure.
  std::string add_peer_address(const std::string& json) const {
    TavorinCallStatus status = async_host::clean_status();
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
    TavorinCallStatus status = async_host::clean_status();
    auto buffer = lib().fn<TavorinSyncBuffer(uint64_t, TavorinCallStatus*)>(name)(clone(), &status);
    EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
    return async_host::take_text(lib(), buffer);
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
