// The callback tables through the real exports: a scripted host object
// behind odd handles, called by the shipped library's callback-interface
// exports and by tasks of the test build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async_host.h"
#include "tavorin_sync_testing.h"

namespace {

using namespace async_host;
using namespace std::chrono_literals;

// One host object: what it answers, and what it saw.
struct Script {
  // Incoming string buffers are taken, and answers built, through this library, so a test in which
  // the test build makes the calls has to set it before handing out the handle.
  const Library* lib = &production();  // the library that calls it (its allocator)
  int8_t code = TAVORIN_STATUS_OK;
  // These bytes reach the library exactly as given, so a case can send a truncated or overlong
  // answer.
  std::optional<std::string> out;  // serialised answer; none: write nothing
  std::string error;               // error_buf for a failing code
  int8_t allowed = 1;
  // Zero skips the wait.
  int meet = 0;  // song_file waits until this many calls are inside at once

  // Guards the fields that the entries change while calls may overlap: `inside`, `met`, `args`,
  // `zeroed` and `thread_kind`. The settings above are filled in before the handle is given away
  // and are read without it.
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  // Starts true and is cleared only when a wait in `rendezvous` times out, so a script that never
  // waits also counts as met.
  bool met = true;
  std::vector<std::string> args;
  // One bad call turns this false for good.
  bool zeroed = true;
  // Holds the kind seen by the latest call; -1 means that none was recorded.
  int thread_kind = -1;
  // Atomic because the free entries take no lock and `wait_frees` polls from the test's thread. It
  // is a count, not a flag, so that a second free shows up as 2.
  std::atomic<int> frees = 0;
  std::atomic<uint64_t> freed_handle = 0;

  // The handle is the object's own address with the lowest bit set. The members' alignment keeps
  // that bit clear in a real address, so 0x7f10 becomes 0x7f11 and `of` masks it back to 0x7f10.
  // The script must therefore stay alive at its place until the library has freed the handle.
  uint64_t handle() { return reinterpret_cast<uint64_t>(this) | 1; }
  static Script& of(uint64_t handle) { return *reinterpret_cast<Script*>(handle & ~uint64_t{1}); }

  // Returns as soon as at least `n` frees have been counted, or false after ten seconds. It can't
  // notice one free too many; tests that need exactly one pause afterwards and compare the count.
  bool wait_frees(int n) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (frees.load() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

// Null until a test sets it to the test build's export; until then `enter` leaves a script's
// `thread_kind` at -1. Once set, it stays set for the tests that run after it in the same process.
int8_t (*thread_kind)() = nullptr;

bool is_zero(const TavorinSyncBuffer& b) { return b.data == nullptr && b.capacity == 0 && b.length == 0; }

// Records an entry's arguments and checks what the library prepared.
void enter(Script& s, const TavorinCallStatus* status, bool out_zeroed, std::initializer_list<TavorinSyncBuffer> args) {
  // The lock is dropped on return. `rendezvous` and the progress entry lock the same non-recursive
  // mutex afterwards, so holding it any longer would deadlock them.
  std::lock_guard lock(s.mutex);
  // This has to look at the status before `answer` writes to it. The outcome is only stored here,
  // and the test checks it once the call is over.
  s.zeroed = s.zeroed && out_zeroed && status->code == TAVORIN_STATUS_OK && is_zero(status->error_buf);
  // Arguments are recorded in the order of the list, so `shared_song_file` yields the peer first
  // and then the id.
  for (const auto& arg : args) s.args.push_back(s.lib->take_string(arg));
  if (thread_kind) s.thread_kind = thread_kind();
}

// Answers by the script: the serialised answer, a failing status, or both.
void answer(Script& s, TavorinSyncBuffer* out, TavorinCallStatus* status) {
  // The answer and the failure are written independently, so a script can produce both at once.
  // `out` is null for entries that don't return a buffer.
  if (out && s.out) *out = s.lib->buffer_from(*s.out);
  // A successful call leaves the status as the library prepared it.
  if (s.code != TAVORIN_STATUS_OK) {
    status->code = s.code;
    status->error_buf = s.lib->buffer_from(s.error);
  }
}

// Blocks a call until `meet` calls have arrived. With `meet` at 4, three calls wait and the fourth
// raises `inside` to 4 and wakes them. `inside` never goes down, so a call that wakes late still
// finds the condition true. If the calls came one after another, the first would time out after
// ten seconds, clear `met` and still answer, so the test fails instead of hanging.
void rendezvous(Script& s) {
  std::unique_lock lock(s.mutex);
  ++s.inside;
  s.changed.notify_all();
  if (!s.changed.wait_for(lock, 10s, [&] { return s.inside >= s.meet; })) s.met = false;
}

// The lambdas capture nothing, as they must to become plain function pointers, so the handle is
// their only way to the script. The library keeps a pointer to the table, which is why it has
// static lifetime. `clone` returns the same handle without counting it, so a library that cloned
// and then freed both copies would show two frees.
const TavorinSongProviderVTable kProvider = {
    .free =
        [](uint64_t h) {
          // Stored before the count goes up, so whoever sees the new count also sees the handle.
          Script::of(h).freed_handle = h;
          ++Script::of(h).frees;
        },
    .clone = [](uint64_t h) { return h; },
    .catalog =
        [](uint64_t h, TavorinSyncBuffer* out, TavorinCallStatus* st) {
          enter(Script::of(h), st, is_zero(*out), {});
          answer(Script::of(h), out, st);
        },
    .sources =
        [](uint64_t h, TavorinSyncBuffer* out, TavorinCallStatus* st) {
          enter(Script::of(h), st, is_zero(*out), {});
          answer(Script::of(h), out, st);
        },
    .song_file =
        [](uint64_t h, TavorinSyncBuffer id, TavorinSyncBuffer* out, TavorinCallStatus* st) {
          enter(Script::of(h), st, is_zero(*out), {id});
          // Runs after `enter`, so the argument is already recorded while the call waits for the
          // others.
          if (Script::of(h).meet) rendezvous(Script::of(h));
          answer(Script::of(h), out, st);
        },
    .is_allowed =
        [](uint64_t h, TavorinSyncBuffer peer, int8_t* out, TavorinCallStatus* st) {
          enter(Script::of(h), st, *out == 0, {peer});
          answer(Script::of(h), nullptr, st);
          // The byte is written unchecked, so a script can send 2 and see how the library treats a
          // value that is no Boolean. On failure the prepared zero stays.
          if (st->code == TAVORIN_STATUS_OK) *out = Script::of(h).allowed;
        },
    .shared_song_file =
        [](uint64_t h, TavorinSyncBuffer peer, TavorinSyncBuffer id, TavorinSyncBuffer* out, TavorinCallStatus* st) {
          enter(Script::of(h), st, is_zero(*out), {peer, id});
          answer(Script::of(h), out, st);
        },
    .song_details =
        [](uint64_t h, TavorinSyncBuffer id, TavorinSyncBuffer* out, TavorinCallStatus* st) {
          enter(Script::of(h), st, is_zero(*out), {id});
          answer(Script::of(h), out, st);
        },
    .log =
        [](uint64_t h, TavorinSyncBuffer line, uint8_t*, TavorinCallStatus* st) {
          // There is no result to inspect, so the zeroed check covers only the status.
          enter(Script::of(h), st, true, {line});
          answer(Script::of(h), nullptr, st);
        },
};

// Unlike the provider's, this `free` only counts; `freed_handle` stays 0 for a progress script.
const TavorinTransferProgressVTable kProgress = {
    .free = [](uint64_t h) { ++Script::of(h).frees; },
    .clone = [](uint64_t h) { return h; },
    .on_progress =
        [](uint64_t h, uint64_t received, uint64_t total, uint8_t*, TavorinCallStatus* st) {
          Script& s = Script::of(h);
          enter(s, st, true, {});
          {
            std::lock_guard lock(s.mutex);
            // The numbers are kept as text so that they fit in `args`: 5 of 10 becomes "5/10".
            s.args.push_back(std::to_string(received) + "/" + std::to_string(total));
          }
          answer(s, nullptr, st);
        },
};

// Each loaded library has its own registration, so a test calls this for the build it drives
// before passing that build a host handle. Registering again replaces the earlier tables.
void register_tables(const Library& lib) {
  lib.fn<void(const TavorinSongProviderVTable*)>("tavorin_sync_fn_init_callback_vtable_songprovider")(&kProvider);
  lib.fn<void(const TavorinTransferProgressVTable*)>("tavorin_sync_fn_init_callback_vtable_transferprogress")(
      &kProgress);
}

enum class Method { Catalog, Sources, SongFile, IsAllowed, SharedSongFile, SongDetails, Log, OnProgress };

// Calls a callback-interface export of the shipped library with `handle`; the
// result as text ("1"/"0" for is_allowed, "" for no result).
std::string call(Method method, uint64_t handle, TavorinCallStatus* status) {
  const Library& lib = production();
  using BufferOf = TavorinSyncBuffer(uint64_t, TavorinCallStatus*);
  using BufferOfOne = TavorinSyncBuffer(uint64_t, TavorinSyncBuffer, TavorinCallStatus*);
  // The returned buffer is taken whatever the status says, so callers look at the status before
  // they trust the text.
  auto text = [&](TavorinSyncBuffer b) { return lib.take_string(b); };
  // The arguments are fixed here, and the `args_seen` lists of the cases repeat them: "peer-x",
  // "song-1" and "a line". Changing one means changing both.
  switch (method) {
    case Method::Catalog:
      return text(lib.fn<BufferOf>("tavorin_sync_fn_method_songprovider_catalog")(handle, status));
    case Method::Sources:
      return text(lib.fn<BufferOf>("tavorin_sync_fn_method_songprovider_sources")(handle, status));
    case Method::SongFile:
      return text(lib.fn<BufferOfOne>("tavorin_sync_fn_method_songprovider_song_file")(
          handle, lib.buffer_from("song-1"), status));
    case Method::SongDetails:
      return text(lib.fn<BufferOfOne>("tavorin_sync_fn_method_songprovider_song_details")(
          handle, lib.buffer_from("song-1"), status));
    // The number is converted as it comes back, without reducing it to true or false.
    case Method::IsAllowed:
      return std::to_string(lib.fn<int8_t(uint64_t, TavorinSyncBuffer, TavorinCallStatus*)>(
          "tavorin_sync_fn_method_songprovider_is_allowed")(handle, lib.buffer_from("peer-x"), status));
    case Method::SharedSongFile:
      return text(lib.fn<TavorinSyncBuffer(uint64_t, TavorinSyncBuffer, TavorinSyncBuffer, TavorinCallStatus*)>(
          "tavorin_sync_fn_method_songprovider_shared_song_file")(handle, lib.buffer_from("peer-x"),
                                                                   lib.buffer_from("song-1"), status));
    case Method::Log:
      lib.fn<void(uint64_t, TavorinSyncBuffer, TavorinCallStatus*)>("tavorin_sync_fn_method_songprovider_log")(
          handle, lib.buffer_from("a line"), status);
      return "";
    case Method::OnProgress:
      lib.fn<void(uint64_t, uint64_t, uint64_t, TavorinCallStatus*)>(
          "tavorin_sync_fn_method_transferprogress_on_progress")(handle, 5, 10, status);
      return "";
  }
  return "";
}

// A present optional string: the marker byte 1, the length 2 in four big-endian bytes, then the
// two characters. An absent one is the single byte 0.
const std::string kSomeJson = bytes({1, 0, 0, 0, 2}) + "{}";

// Serialises a string as its length in four big-endian bytes followed by the text: "song-a"
// becomes 0, 0, 0, 6 and its six characters.
std::string str(const std::string& text) {
  const auto n = static_cast<int>(text.size());
  return bytes({(n >> 24) & 0xFF, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF}) + text;
}

// A sequence of one SongEntry "song-a": id, title, no artist, hash, no tab
// hash, no stems version, needs_split true, no details version.
const std::string kOneSong =
    bytes({0, 0, 0, 1}) + str("song-a") + str("Title") + bytes({0}) + str("ab12") + bytes({0, 0, 1, 0});

// The whole calling sequence for one call: arguments handed over as raw
// UTF-8, out_return and status zeroed, the answer decoded or the failure
// turned into a fault, and the handle freed exactly once afterwards.
TEST(Callback, CallingSequence) {
  register_tables(production());
  struct Case {
    const char* name;
    Method method;
    int8_t code;
    std::optional<std::string> out;
    std::string error;
    int8_t allowed;
    std::vector<std::string> args_seen;
    int8_t expected_code;
    std::string expected;  // result, or the fault's message
  };
  const std::vector<Case> cases = {
      {"details absent", Method::SongDetails, 0, bytes({0}), "", 1, {"song-1"}, 0, bytes({0})},
      {"details present", Method::SongDetails, 0, kSomeJson, "", 1, {"song-1"}, 0, kSomeJson},
      {"details not written", Method::SongDetails, 0, std::nullopt, "", 1, {"song-1"}, 2,
       "not enough bytes remaining in buffer (0 < 1)"},
      {"details with junk", Method::SongDetails, 0, bytes({0, 9}), "", 1, {"song-1"}, 2,
       "junk data left in buffer after lifting (count: 1)"},
      {"song file", Method::SongFile, 0, bytes({1, 0, 0, 0, 1}) + "/", "", 1, {"song-1"}, 0,
       bytes({1, 0, 0, 0, 1}) + "/"},
      {"shared song file", Method::SharedSongFile, 0, bytes({0}), "", 1, {"peer-x", "song-1"}, 0, bytes({0})},
      {"catalog", Method::Catalog, 0, kOneSong, "", 1, {}, 0, kOneSong},
      {"catalog cut short", Method::Catalog, 0, kOneSong.substr(0, kOneSong.size() - 1), "", 1, {}, 2,
       "not enough bytes remaining in buffer (0 < 1)"},
      {"sources", Method::Sources, 0, bytes({0, 0, 0, 0}), "", 1, {}, 0, bytes({0, 0, 0, 0})},
      {"allowed", Method::IsAllowed, 0, std::nullopt, "", 1, {"peer-x"}, 0, "1"},
      {"not allowed", Method::IsAllowed, 0, std::nullopt, "", 0, {"peer-x"}, 0, "0"},
      {"allowed byte 2", Method::IsAllowed, 0, std::nullopt, "", 2, {"peer-x"}, 2, "unexpected byte for Boolean"},
      {"log", Method::Log, 0, std::nullopt, "", 1, {"a line"}, 0, ""},
      {"declared error", Method::SongDetails, 1, std::nullopt, bytes({0, 0, 0, 4}), 1, {"song-1"}, 2,
       "Callback interface method returned unexpected error"},
      {"host message", Method::SongDetails, 2, std::nullopt, "the disk is gone", 1, {"song-1"}, 2,
       "the disk is gone"},
      // The answer the host wrote beside its failure is freed (LeakSanitizer
      // sees it otherwise).
      {"host message and an answer", Method::SongDetails, 2, kSomeJson, "the disk is gone", 1, {"song-1"}, 2,
       "the disk is gone"},
      {"declared error and an answer", Method::Catalog, 1, kOneSong, bytes({0, 0, 0, 4}), 1, {}, 2,
       "Callback interface method returned unexpected error"},
      {"other code", Method::Log, 7, std::nullopt, "odd code", 1, {"a line"}, 2, "odd code"},
      {"message not UTF-8", Method::IsAllowed, 2, std::nullopt, "\xff\xfe", 1, {"peer-x"}, 2,
       "Callback interface method failed with a message that is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script for each case starts the free count and the recorded arguments from nothing.
    Script script;
    script.code = c.code;
    script.out = c.out;
    script.error = c.error;
    script.allowed = c.allowed;
    TavorinCallStatus status = testkit::fresh_status();
    std::string result = call(c.method, script.handle(), &status);
    EXPECT_EQ(status.code, c.expected_code);
    if (status.code == TAVORIN_STATUS_OK) {
      EXPECT_EQ(result, c.expected);
    } else {
      // The fault's message is plain text here, without a length in front.
      EXPECT_EQ(production().take_string(status.error_buf), c.expected);
    }
    EXPECT_EQ(script.args, c.args_seen);
    EXPECT_TRUE(script.zeroed) << "out_return and status not zeroed before the call";
    // These exports call the host before they return, so the count is final and needs no waiting.
    EXPECT_EQ(script.frees.load(), 1);
    // The handle has to come back with its odd bit still set.
    EXPECT_EQ(script.freed_handle.load(), script.handle());
  }
}

TEST(Callback, ProgressIsReported) {
  register_tables(production());
  Script script;
  TavorinCallStatus status = testkit::fresh_status();
  call(Method::OnProgress, script.handle(), &status);
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  EXPECT_EQ(script.args, std::vector<std::string>{"5/10"});
  EXPECT_EQ(script.frees.load(), 1);
}

// The library keeps the registered pointer: a table changed in place after
// registration is what later calls use, and null unregisters.
TEST(Callback, RegistrationKeepsThePointer) {
  // A copy that can be changed, static because the library goes on pointing at it after
  // registration. The entries that aren't replaced behave as in `kProvider`.
  static TavorinSongProviderVTable table = kProvider;
  production().fn<void(const TavorinSongProviderVTable*)>("tavorin_sync_fn_init_callback_vtable_songprovider")(&table);
  // Replaced only after registration: had the library copied the table, "changed entry" would be
  // missing from the arguments below.
  table.log = [](uint64_t h, TavorinSyncBuffer line, uint8_t*, TavorinCallStatus* st) {
    enter(Script::of(h), st, true, {line});
    Script::of(h).args.push_back("changed entry");
  };
  Script script;
  TavorinCallStatus status = testkit::fresh_status();
  call(Method::Log, script.handle(), &status);
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  EXPECT_EQ(script.args, (std::vector<std::string>{"a line", "changed entry"}));

  production().fn<void(const TavorinSongProviderVTable*)>("tavorin_sync_fn_init_callback_vtable_songprovider")(
      nullptr);
  production().fn<void(const TavorinTransferProgressVTable*)>(
      "tavorin_sync_fn_init_callback_vtable_transferprogress")(nullptr);
  const std::pair<Method, std::string> unregistered[] = {
      {Method::Log, "the SongProvider callback table is not registered"},
      {Method::OnProgress, "the TransferProgress callback table is not registered"},
  };
  // The empty `args` show that the host was not reached. Frees are not checked, since the `free`
  // entry belongs to the table that was just removed.
  for (const auto& [method, message] : unregistered) {
    Script orphan;
    status = testkit::fresh_status();
    call(method, orphan.handle(), &status);
    EXPECT_EQ(status.code, TAVORIN_STATUS_UNEXPECTED);
    EXPECT_EQ(production().take_string(status.error_buf), message);
    EXPECT_TRUE(orphan.args.empty());
  }
  // Gives the shipped library its usual tables back for whatever test runs next.
  register_tables(production());
}

// Library-side objects: even handles whose one clone function only counts,
// whose method exports consume a reference, and whose one free export drops
// one.
TEST(Callback, LibrarySideProviderHandles) {
  const Library& lib = test_build();
  auto alive = lib.fn<int32_t()>("tavorin_sync_test_library_providers_alive");
  auto clone = lib.fn<uint64_t(uint64_t)>("tavorin_sync_fn_clone_songprovider");
  auto free_provider = lib.fn<void(uint64_t, TavorinCallStatus*)>("tavorin_sync_fn_free_songprovider");
  auto catalog = lib.fn<TavorinSyncBuffer(uint64_t, TavorinCallStatus*)>("tavorin_sync_fn_method_songprovider_catalog");
  auto details = lib.fn<TavorinSyncBuffer(uint64_t, TavorinSyncBuffer, TavorinCallStatus*)>(
      "tavorin_sync_fn_method_songprovider_song_details");

  uint64_t provider = lib.fn<uint64_t()>("tavorin_sync_test_library_provider_new")();
  EXPECT_EQ(provider % 2, 0u);
  // The new object starts with one reference and the two clones make three, all under the same
  // handle. `catalog` uses one and `song_details` another, leaving 1, and the explicit free brings
  // it to 0.
  EXPECT_EQ(clone(provider), provider);
  EXPECT_EQ(clone(provider), provider);
  TavorinCallStatus status = testkit::fresh_status();
  std::string songs = lib.take_string(catalog(provider, &status));
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  EXPECT_NE(songs.find("lib-song"), std::string::npos);
  // The answer is a present string of length 6, "/lib/x", which ends in the id that was passed.
  EXPECT_EQ(lib.take_string(details(provider, lib.buffer_from("x"), &status)), bytes({1, 0, 0, 0, 6}) + "/lib/x");
  // This counts living objects, not references, so it stays at 1 until the last reference goes.
  EXPECT_EQ(alive(), 1) << "two of three references used up";
  free_provider(provider, &status);
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  EXPECT_EQ(alive(), 0);

  // The temporary script lives until the end of this statement, so its odd handle still points at
  // an object during the call.
  free_provider(Script().handle(), &status);
  EXPECT_EQ(status.code, TAVORIN_STATUS_UNEXPECTED);
  EXPECT_EQ(lib.take_string(status.error_buf), "a host object is freed by the host, not through the library");
}

TEST(Callback, CloneAndFreeExportsAreSharedFunctions) {
  // Equal addresses mean one function behind both names, so it has to work for handles of either
  // interface.
  EXPECT_EQ(production().symbol("tavorin_sync_fn_clone_songprovider"),
            production().symbol("tavorin_sync_fn_clone_transferprogress"));
  EXPECT_EQ(production().symbol("tavorin_sync_fn_free_songprovider"),
            production().symbol("tavorin_sync_fn_free_transferprogress"));
}

// Runs a test-build future to its end; its status code and result text.
std::pair<int8_t, std::string> run_buffer_future(uint64_t future, std::string* error = nullptr) {
  const Library& lib = test_build();
  // The order matters: wait until the future is ready, complete it to fetch the result, and only
  // then free it.
  expect_ready(lib, "buffer", future);
  TavorinCallStatus status = testkit::fresh_status();
  std::string value =
      lib.take_string(lib.fn<TavorinSyncBuffer(uint64_t, TavorinCallStatus*)>("ffi_tavorin_sync_future_complete_buffer")(
                         future, &status));
  // `error` is written only on failure and otherwise keeps what the caller had in it.
  if (status.code != TAVORIN_STATUS_OK && error) *error = lib.take_string(status.error_buf);
  lib.fn<void(uint64_t)>("ffi_tavorin_sync_future_free_buffer")(future);
  return {status.code, value};
}

// Starts a task that puts one question to the script and returns its future. `question` picks the
// method, from 0 for `catalog` to 6 for `log`, as the case table in the next test lists them. The
// script's `lib` must already be the test build, whose buffers are used here.
uint64_t ask(Script& script, uint8_t question, const std::string& a = "", const std::string& b = "") {
  const Library& lib = test_build();
  return lib.fn<uint64_t(uint64_t, uint8_t, TavorinSyncBuffer, TavorinSyncBuffer)>("tavorin_sync_test_ask_provider")(
      script.handle(), question, lib.buffer_from(a), lib.buffer_from(b));
}

// Tasks ask the provider on the blocking pool, except log, which runs on a
// worker; so does on_progress. The provider is freed once the task is over.
TEST(Callback, TasksAskOnTheRightThreads) {
  const Library& lib = test_build();
  register_tables(lib);
  // Set before the first task starts, so that `enter` can ask on the very thread that makes the
  // call.
  thread_kind = lib.fn<int8_t()>("tavorin_sync_test_thread_kind");
  constexpr int kWorker = 1, kPool = 2;
  struct Case {
    const char* name;
    uint8_t question;
    std::optional<std::string> out;
    std::string expected;
    int thread;
  };
  // `out` is the serialised answer, while `expected` is the task's own rendering of what it
  // decoded: "some:" and the value for a present optional, "none" for an absent one, and the id
  // for the song list.
  const Case cases[] = {
      {"catalog", 0, kOneSong, "song-a", kPool},
      {"sources", 1, bytes({0, 0, 0, 0}), "", kPool},
      {"song_file", 2, bytes({1, 0, 0, 0, 2}) + "/a", "some:/a", kPool},
      {"is_allowed", 3, std::nullopt, "true", kPool},
      {"shared_song_file", 4, bytes({0}), "none", kPool},
      {"song_details", 5, kSomeJson, "some:{}", kPool},
      {"log", 6, std::nullopt, "", kWorker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.lib = &lib;
    script.out = c.out;
    auto [code, value] = run_buffer_future(ask(script, c.question, "a", "b"));
    EXPECT_EQ(code, TAVORIN_STATUS_OK);
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(script.thread_kind, c.thread);
    // The provider may be released a little after the future is ready. Waiting also keeps the
    // script, a local of this loop, alive until the library has let go of it.
    EXPECT_TRUE(script.wait_frees(1));
  }

  Script progress;
  progress.lib = &lib;
  uint64_t future =
      lib.fn<uint64_t(uint64_t, uint64_t, uint64_t)>("tavorin_sync_test_report_progress")(progress.handle(), 3, 4);
  // A future without a result belongs to the "void" family and needs that family's complete and
  // free functions.
  expect_ready(lib, "void", future);
  TavorinCallStatus status = testkit::fresh_status();
  lib.fn<void(uint64_t, TavorinCallStatus*)>("ffi_tavorin_sync_future_complete_void")(future, &status);
  lib.fn<void(uint64_t)>("ffi_tavorin_sync_future_free_void")(future);
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  EXPECT_EQ(progress.args, std::vector<std::string>{"3/4"});
  EXPECT_EQ(progress.thread_kind, kWorker);
  EXPECT_TRUE(progress.wait_frees(1));
}

// A host failure inside a task ends that task: the call fails with the
// task's fault text, and the provider is still freed exactly once.
TEST(Callback, HostFailureEndsTheTask) {
  const Library& lib = test_build();
  register_tables(lib);
  Script script;
  script.lib = &lib;
  script.code = TAVORIN_STATUS_UNEXPECTED;
  script.error = "boom";
  std::string error;
  auto [code, value] = run_buffer_future(ask(script, 5, "id"), &error);
  // The host's unexpected failure reaches the caller as the declared error code, so `error` holds
  // a serialised error and not plain text.
  EXPECT_EQ(code, TAVORIN_STATUS_ERROR);
  const std::string message = "a background task failed: boom";
  // The error is the number 1 in four bytes, then the message with its four-byte length, here 30.
  // Only the lowest length byte is filled in, so the message has to stay under 256 bytes.
  EXPECT_EQ(error, bytes({0, 0, 0, 1, 0, 0, 0, static_cast<int>(message.size())}) + message);
  EXPECT_TRUE(script.wait_frees(1));
  // `wait_frees` stops at the first free, so this pause gives a wrongful second one time to arrive
  // before the exact check.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(script.frees.load(), 1);
}

// Several blocking calls through one proxy run at once (each waits until all
// are inside), and the host object is freed once, after the last of them.
TEST(Callback, SharedProxyServesConcurrentCalls) {
  const Library& lib = test_build();
  register_tables(lib);
  constexpr int kCalls = 4;
  // Which call lets go of the provider last depends on timing, so the test repeats the race with a
  // new script each round.
  for (int round = 0; round < 20; ++round) {
    Script script;
    script.lib = &lib;
    script.meet = kCalls;
    script.out = bytes({0});
    // One handle is passed for all four calls, so they share a single host object and a single
    // free is due.
    uint64_t future =
        lib.fn<uint64_t(uint64_t, uint32_t)>("tavorin_sync_test_ask_provider_together")(script.handle(), kCalls);
    expect_ready(lib, "void", future);
    TavorinCallStatus status = testkit::fresh_status();
    lib.fn<void(uint64_t, TavorinCallStatus*)>("ffi_tavorin_sync_future_complete_void")(future, &status);
    lib.fn<void(uint64_t)>("ffi_tavorin_sync_future_free_void")(future);
    ASSERT_EQ(status.code, TAVORIN_STATUS_OK);
    ASSERT_TRUE(script.met) << "the calls did not run at the same time";
    ASSERT_TRUE(script.wait_frees(1));
    std::this_thread::sleep_for(1ms);
    ASSERT_EQ(script.frees.load(), 1);
    // Each call records one id, so four entries show that no call was lost or repeated.
    ASSERT_EQ(script.args.size(), static_cast<size_t>(kCalls));
  }
}

}  // namespace
