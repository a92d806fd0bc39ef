// A host for the song-download tests: the test build of the library loaded
// with dlopen, a SongProvider over a temporary folder of song files (with
// the songs it shares, per friend's device), TransferProgress objects that
// record every report and can hold a transfer at a chosen byte count, and
// nodes driven only through their exports. The node, the value encoding and
// the future calls are syncnode_host.h's; this host adds its provider, its
// progress objects and the download calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async_host.h"
#include "song_test_lies.h"
#include "syncnode_host.h"
#include "tavorin_sync/tavorin_sync_node.h"
#include "tavorin_sync/tavorin_sync_transfer.h"

namespace transfer_host {

namespace testkit = tavorin::testkit;
using tavorin::binding::Lie;
using Library = testkit::SyncLibrary;
namespace fs = std::filesystem;

inline const Library& lib() { return async_host::test_build(); }

inline TavorinSyncBuffer raw(const std::string& text) { return lib().buffer_from(text); }

using node_host::Encoder;
using node_host::random_key;

// A call's error as text ("Failed: <message>", "NotFound", ...), "" when it
// succeeded.
inline std::string describe(TavorinCallStatus& status) {
  if (status.code == TAVORIN_STATUS_OK) return "";
  return node_host::describe_failure(lib(), status);
}

inline std::string random_bytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}
inline void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}
inline std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- The host's SongProvider: songs are files named by their id.

class Provider {
 public:
  static Provider& make() { return node_host::keep_for_process(new Provider); }
  uint64_t handle() { return reinterpret_cast<uint64_t>(this) | 1; }
  const fs::path& dir() const { return dir_; }

  void add_song(const std::string& id, const std::string& content) { write_file(dir_ / id, content); }
  // Calls that come after this are counted as late_calls().
  void expect_no_more_calls() { quiet_ = true; }
  int late_calls() const { return late_calls_; }
  // How many song_file calls have begun.
  int song_file_calls() const { return song_file_calls_; }
  // song_file takes `delay` to answer from now on.
  void stall_song_file(std::chrono::milliseconds delay) { song_file_delay_ms_ = static_cast<int>(delay.count()); }
  // is_allowed answers no from now on.
  void refuse_every_device() { refusing_ = true; }
  // shared_song_file gives the song to `peer` ("*": any device) from now on.
  void share(const std::string& peer, const std::string& id) {
    std::lock_guard lock(mutex_);
    shares_.insert({peer, id});
  }
  std::vector<std::string> logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  bool wait_for_logs(size_t n) const {
    for (int i = 0; i < 1000 && logs().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return logs().size() >= n;
  }

  static const TavorinSongProviderVTable table;

 private:
  Provider() {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("tavorin-transfer-songs-" + std::to_string(random()));
    fs::create_directories(dir_);
    node_host::remove_at_exit(dir_);
  }
  // The provider behind a handle, as each call begins.
  static Provider& of(uint64_t h) {
    auto& self = *reinterpret_cast<Provider*>(h & ~uint64_t{1});
    if (self.quiet_) ++self.late_calls_;
    return self;
  }
  static std::string text(TavorinSyncBuffer b) { return lib().take_string(b); }
  static TavorinSyncBuffer optional_path(const std::optional<fs::path>& path) {
    return raw(Encoder().opt(path ? std::optional(path->string()) : std::nullopt).bytes());
  }
  std::optional<fs::path> file_of(const std::string& id) const {
    if (fs::exists(dir_ / id)) return dir_ / id;
    return std::nullopt;
  }

  static void on_list(uint64_t h, TavorinSyncBuffer* out, TavorinCallStatus*) {
    of(h);
    *out = raw(Encoder().i32(0).bytes());
  }
  static void on_song_file(uint64_t h, TavorinSyncBuffer id, TavorinSyncBuffer* out, TavorinCallStatus*) {
    auto& self = of(h);
    ++self.song_file_calls_;
    std::this_thread::sleep_for(std::chrono::milliseconds(self.song_file_delay_ms_.load()));
    *out = optional_path(self.file_of(text(id)));
  }
  static void on_is_allowed(uint64_t h, TavorinSyncBuffer peer, int8_t* out, TavorinCallStatus*) {
    text(peer);
    *out = of(h).refusing_ ? 0 : 1;
  }
  static void on_shared_song_file(uint64_t h, TavorinSyncBuffer peer, TavorinSyncBuffer id, TavorinSyncBuffer* out,
                                  TavorinCallStatus*) {
    auto& self = of(h);
    std::pair<std::string, std::string> key{text(peer), text(id)};
    bool shared;
    {
      std::lock_guard lock(self.mutex_);
      shared = self.shares_.count(key) > 0 || self.shares_.count({"*", key.second}) > 0;
    }
    *out = optional_path(shared ? self.file_of(key.second) : std::nullopt);
  }
  static void on_song_details(uint64_t h, TavorinSyncBuffer id, TavorinSyncBuffer* out, TavorinCallStatus*) {
    of(h);
    text(id);
    *out = raw(std::string(1, '\0'));
  }
  static void on_log(uint64_t h, TavorinSyncBuffer line, uint8_t*, TavorinCallStatus*) {
    auto& self = of(h);
    std::string logged = text(line);
    std::lock_guard lock(self.mutex_);
    self.logs_.push_back(std::move(logged));
  }

  fs::path dir_;
  std::atomic<bool> refusing_ = false;
  std::atomic<int> song_file_delay_ms_ = 0;
  std::atomic<int> song_file_calls_ = 0;
  std::atomic<bool> quiet_ = false;
  std::atomic<int> late_calls_ = 0;
  mutable std::mutex mutex_;
  std::set<std::pair<std::string, std::string>> shares_;
  std::vector<std::string> logs_;
};

inline const TavorinSongProviderVTable Provider::table = {
    .free = [](uint64_t) {},
    .clone = [](uint64_t h) { return h; },
    .catalog = &Provider::on_list,
    .sources = &Provider::on_list,
    .song_file = &Provider::on_song_file,
    .is_allowed = &Provider::on_is_allowed,
    .shared_song_file = &Provider::on_shared_song_file,
    .song_details = &Provider::on_song_details,
    .log = &Provider::on_log,
};

// ---- The host's TransferProgress.

class Progress {
 public:
  struct Report {
    uint64_t received, total;
    bool operator==(const Report&) const = default;
  };

  static Progress& make() { return node_host::keep_for_process(new Progress); }
  uint64_t handle() { return reinterpret_cast<uint64_t>(this) | 1; }

  // The first report at or beyond `bytes` waits inside on_progress until
  // release(); paused() tells when it is waiting.
  void hold_at(uint64_t bytes) { hold_at_ = bytes; }
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The library lets go of the object once the download is over.
  bool wait_until_freed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return freed_; });
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  static const TavorinTransferProgressVTable table;

 private:
  static Progress& of(uint64_t h) { return *reinterpret_cast<Progress*>(h & ~uint64_t{1}); }
  static void on_progress(uint64_t h, uint64_t received, uint64_t total, uint8_t*, TavorinCallStatus*) {
    auto& self = of(h);
    std::unique_lock lock(self.mutex_);
    self.reports_.push_back({received, total});
    if (self.hold_at_ && received >= *self.hold_at_ && !self.held_) {
      self.held_ = true;
      self.changed_.notify_all();
      self.changed_.wait_for(lock, std::chrono::seconds(30), [&] { return self.released_; });
    }
  }
  static void on_free(uint64_t h) {
    auto& self = of(h);
    std::lock_guard lock(self.mutex_);
    self.freed_ = true;
    self.changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
  std::optional<uint64_t> hold_at_;
  bool held_ = false, released_ = false, freed_ = false;
};

inline const TavorinTransferProgressVTable Progress::table = {
    .free = &Progress::on_free,
    .clone = [](uint64_t h) { return h; },
    .on_progress = &Progress::on_progress,
};

// ---- Nodes.

// "" for success, else the error as describe() writes it.
inline std::string take_future_void(uint64_t future) {
  TavorinCallStatus status;
  node_host::finish_future<void>("void", future, status);
  return describe(status);
}

// syncnode_host.h's node, with the download calls and with failures of its
// own calls checked here rather than returned.
class Node : public node_host::Node {
 public:
  Node(const std::string& key, Provider& provider) : node_host::Node(key, provider.handle()) {}

  void add_peer_address(const std::string& json) const { EXPECT_EQ(node_host::Node::add_peer_address(json), ""); }

  // Starts a download; the caller drives the returned void future.
  uint64_t start_fetch(bool shared, const std::string& peer, const std::string& song, const fs::path& dest,
                       Progress& progress) const {
    const char* name = shared ? "tavorin_sync_fn_method_syncnode_fetch_shared_song"
                              : "tavorin_sync_fn_method_syncnode_fetch_song";
    return lib().fn<uint64_t(uint64_t, TavorinSyncBuffer, TavorinSyncBuffer, TavorinSyncBuffer, uint64_t)>(name)(
        clone(), raw(peer), raw(song), raw(dest.string()), progress.handle());
  }
  std::string fetch(const std::string& peer, const std::string& song, const fs::path& dest, Progress& progress,
                    bool shared = false) const {
    return take_future_void(start_fetch(shared, peer, song, dest, progress));
  }
  void shutdown() const {
    uint64_t future = lib().fn<uint64_t(uint64_t)>("tavorin_sync_fn_method_syncnode_shutdown")(clone());
    EXPECT_EQ(take_future_void(future), "");
  }
};

// Registers both tables with the test build and makes it the library that
// syncnode_host.h's calls go to.
inline void use_tables() {
  node_host::current_library() = &lib();
  lib().fn<void(const TavorinSongProviderVTable*)>("tavorin_sync_fn_init_callback_vtable_songprovider")(
      &Provider::table);
  lib().fn<void(const TavorinTransferProgressVTable*)>("tavorin_sync_fn_init_callback_vtable_transferprogress")(
      &Progress::table);
}

// Starts a misbehaving peer of the test build (testing/song_test_peers.cpp);
// returns its PeerAddress JSON.
inline std::string start_lying_peer(Lie lie, const fs::path& song) {
  TavorinCallStatus status = testkit::fresh_status();
  auto buffer = lib().fn<TavorinSyncBuffer(uint8_t, TavorinSyncBuffer, TavorinCallStatus*)>(
      "tavorin_sync_test_song_peer_start")(static_cast<uint8_t>(lie), raw(song.string()), &status);
  EXPECT_EQ(describe(status), "");
  return lib().take_string(buffer);
}

inline std::string share_details_then_song(const std::string& address, const std::string& song) {
  TavorinCallStatus status = testkit::fresh_status();
  auto buffer = lib().fn<TavorinSyncBuffer(TavorinSyncBuffer, TavorinSyncBuffer, TavorinCallStatus*)>(
      "tavorin_sync_test_share_details_then_song")(raw(address), raw(song), &status);
  EXPECT_EQ(describe(status), "");
  return lib().take_string(buffer);
}

// The "id" of a PeerAddress JSON.
inline std::string id_of(const std::string& address) {
  auto at = address.find("\"id\":\"");
  return address.substr(at + 6, 64);
}

}  // namespace transfer_host
