// Test-only asynchronous operations on the real future machinery.
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/async_song_provider.h"
#include "binding/callback_handle.h"
#include "binding/callback_proxy.h"
#include "binding/future.h"
#include "binding/boundary.h"
#include "runtime/join_handle.h"
#include "runtime/runtime.h"
#include "tavorin_sync_testing.h"

using namespace tavorin;
using namespace tavorin::binding;
using sync::Result;
using sync::SyncError;

// A named namespace: coroutine frames may not use types of an anonymous one.
namespace tavorin::testing_ops {

// Holds gated bodies until opened; they poll it on a short timer, which is
// all a test needs.
struct Gate {
  // Atomic, since an export sets it on the caller's thread while gated bodies poll it on runtime
  // workers. Nothing sets it back to false, so a gate opens once and for good.
  std::atomic<bool> open = false;
  // Raised just before a body returns, so a test may see the count go up slightly before the
  // future is ready.
  std::atomic<uint32_t> finished = 0;
};

// A reference of our own to a gate the caller keeps.
SharedHandle<Gate> borrow_gate(uint64_t handle) {
  // take() adopts a reference without adding one. Without this retain, the SharedHandle's
  // destructor would give up the caller's reference and the gate could vanish under it.
  retain_handle(handle);
  return SharedHandle<Gate>::take(handle);
}

// No gate for handle 0.
SharedHandle<Gate> optional_gate(uint64_t handle) { return handle ? borrow_gate(handle) : SharedHandle<Gate>(); }

// Returns at once for an empty handle. The reference parameter is sound because the awaiting
// coroutine keeps the gate in its own frame until this one ends.
asio::awaitable<void> pass(const SharedHandle<Gate>& gate) {
  if (!gate) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!gate->open.load()) {
    // Set anew each round: a timer that has already expired would complete immediately and turn
    // the loop into a busy spin. Waiting on the timer suspends the coroutine and leaves the worker
    // free for other tasks.
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

template <class T>
asio::awaitable<Result<T>> gated(SharedHandle<Gate> gate, T value) {
  co_await pass(gate);
  if (gate) ++gate->finished;
  co_return value;
}

// The void case needs its own coroutine, because gated takes a `T value` parameter and that cannot
// be void.
asio::awaitable<Result<void>> gated_nothing(SharedHandle<Gate> gate) {
  co_await pass(gate);
  if (gate) ++gate->finished;
  co_return Result<void>();
}

// T is deduced from the argument, so the C type of each export's `value` picks the kind of future:
// a uint8_t gives start_future<uint8_t>, a double start_future<double>.
template <class T>
uint64_t gated_value(uint64_t gate_handle, T value) {
  return start_future<T>(MethodErrors::Declared, [&] {
    // Borrowed while the export is still running, so the caller may free its gate as soon as the
    // future is returned.
    auto gate = optional_gate(gate_handle);
    return AsyncWork<T>{.body = [gate, value] { return gated(gate, value); }};
  });
}

// Back at its earlier value only when every token made since has been destroyed, which also shows
// whether a result nobody collected was dropped.
std::atomic<int32_t> tokens_alive = 0;
struct Token {
  Token() { ++tokens_alive; }
  // Deleting the move constructor rules out copies too, so each token goes through the counted
  // constructor once and the count cannot drift.
  Token(Token&&) = delete;
  ~Token() { --tokens_alive; }
};

// The co_return statements are never reached, but they make this a coroutine. Without them the
// throw would happen as soon as the body lambda is called; with them it happens inside the running
// task.
template <class T>
asio::awaitable<Result<T>> give_up() {
  throw std::runtime_error("the task gave up");
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>();
  } else {
    co_return T{};
  }
}

// The same exception is thrown either way; only the MethodErrors setting differs, and with it how
// the failure is reported to the caller.
template <class T>
uint64_t faulting(int8_t declared) {
  return start_future<T>(declared ? MethodErrors::Declared : MethodErrors::None, [] {
    return AsyncWork<T>{.body = [] { return give_up<T>(); }};
  });
}

// The prefix keeps an empty string apart from no value: "" gives "some:", nullopt gives "none".
std::string render(const std::optional<std::string>& value) { return value ? "some:" + *value : "none"; }

template <class Entries, class Id>
std::string join_ids(const Entries& entries, Id id) {
  std::string text;
  // The comma goes in front of an id once there is text before it: "a" and "b" give "a", then
  // "a,b". An empty list gives an empty string.
  for (const auto& entry : entries) text += (text.empty() ? "" : ",") + id(entry);
  return text;
}

std::atomic<int32_t> library_providers_alive = 0;

// A provider that needs no host. It knows no missing songs: any id gets an answer, so
// song_file("x") is "/lib/x" and never nullopt.
class LibraryProvider final : public sync::SongProvider {
 public:
  LibraryProvider() { ++library_providers_alive; }
  ~LibraryProvider() override { --library_providers_alive; }

  std::vector<sync::SongEntry> catalog() override {
    sync::SongEntry song;
    song.song_id = "lib-song";
    song.title = "Library Song";
    song.audio_hash = "00";
    return {song};
  }
  std::vector<sync::SourceEntry> sources() override {
    sync::SourceEntry source;
    source.source_id = "lib-source";
    return {source};
  }
  std::optional<std::string> song_file(const std::string& id) override { return "/lib/" + id; }
  bool is_allowed(const std::string&) override { return true; }
  std::optional<std::string> shared_song_file(const std::string&, const std::string& id) override {
    return "/lib/" + id;
  }
  std::optional<std::string> song_details(const std::string& id) override { return "/lib/" + id; }
  void log(const std::string&) override {}
};

// The strings are held by value because the task outlives the export's locals. Questions that need
// no id simply leave `a` and `b` unused.
asio::awaitable<Result<std::string>> ask(sync::AsyncSongProvider provider, uint8_t question, std::string a, std::string b) {
  switch (question) {
    case 0: co_return join_ids(co_await provider.catalog(), [](const sync::SongEntry& e) { return e.song_id; });
    case 1: co_return join_ids(co_await provider.sources(), [](const sync::SourceEntry& e) { return e.source_id; });
    case 2: co_return render(co_await provider.song_file(a));
    case 3: co_return std::string((co_await provider.is_allowed(a)) ? "true" : "false");
    case 4: co_return render(co_await provider.shared_song_file(a, b));
    case 5: co_return render(co_await provider.song_details(a));
    // There is no answer to await, so the task ends with an empty string.
    case 6: provider.log(a); co_return std::string();
  }
  // Reached for question numbers from 7 up; the error is returned in the Result, not thrown.
  co_return SyncError::failed("no such question");
}

asio::awaitable<Result<void>> ask_together(sync::AsyncSongProvider provider, uint32_t count) {
  std::vector<runtime::JoinHandle<std::optional<std::string>>> questions;
  for (uint32_t i = 0; i < count; ++i) {
    // All questions are spawned before the first is joined. Awaiting them in this loop would run
    // them one after another and never put more than one to the provider at a time.
    questions.push_back(runtime::spawn(provider.song_file("song-" + std::to_string(i))));
  }
  // Joined in the order they were spawned, so the task ends when the slowest is done; the answers
  // are discarded. With a count of 0 it ends at once.
  for (auto& question : questions) co_await question.join();
  co_return Result<void>();
}

// Named coroutines rather than capture-less coroutine lambdas, which this
// compiler can give clashing symbol names.
asio::awaitable<Result<SharedHandle<Token>>> make_token() { co_return SharedHandle<Token>::make(); }

// The shared pointer in the frame keeps the progress object alive until the call has been made, on
// whichever thread runs the task.
asio::awaitable<Result<void>> report(std::shared_ptr<sync::TransferProgress> progress, uint64_t received, uint64_t total) {
  progress->on_progress(received, total);
  co_return Result<void>();
}

}  // namespace tavorin::testing_ops

using namespace tavorin::testing_ops;

extern "C" {

// release() leaves the gate's one reference with the caller, who gives it back through gate_free.
uint64_t tavorin_sync_test_gate_new(void) { return SharedHandle<Gate>::make().release(); }
// The handle is the object's address, so a cast is enough. No reference is taken, so the caller
// must still hold its own during the call.
void tavorin_sync_test_gate_open(uint64_t gate) { reinterpret_cast<Gate*>(gate)->open = true; }
uint32_t tavorin_sync_test_gate_finished(uint64_t gate) { return reinterpret_cast<Gate*>(gate)->finished.load(); }
// Tasks still waiting keep the gate alive through their borrowed references. Open it before
// freeing it: afterwards the caller has no handle left to open it with, and those tasks go on
// polling.
void tavorin_sync_test_gate_free(uint64_t gate) { release_handle(gate); }

uint64_t tavorin_sync_test_value_u8(uint64_t gate, uint8_t value) { return gated_value(gate, value); }
uint64_t tavorin_sync_test_value_i8(uint64_t gate, int8_t value) { return gated_value(gate, value); }
uint64_t tavorin_sync_test_value_u16(uint64_t gate, uint16_t value) { return gated_value(gate, value); }
uint64_t tavorin_sync_test_value_i16(uint64_t gate, int16_t value) { return gated_value(gate, value); }
uint64_t tavorin_sync_test_value_u32(uint64_t gate, uint32_t value) { return gated_value(gate, value); }
uint64_t tavorin_sync_test_value_i32(uint64_t gate, int32_t value) { return gated_value(gate, value); }
uint64_t tavorin_sync_test_value_u64(uint64_t gate, uint64_t value) { return gated_value(gate, value); }
uint64_t tavorin_sync_test_value_i64(uint64_t gate, int64_t value) { return gated_value(gate, value); }
uint64_t tavorin_sync_test_value_f32(uint64_t gate, float value) { return gated_value(gate, value); }
uint64_t tavorin_sync_test_value_f64(uint64_t gate, double value) { return gated_value(gate, value); }

uint64_t tavorin_sync_test_value_buffer(uint64_t gate_handle, TavorinSyncBuffer text) {
  return start_future<std::string>(MethodErrors::Declared, [&] {
    auto gate = optional_gate(gate_handle);
    auto value = lift_string_arg("text", text);
    return AsyncWork<std::string>{.body = [gate, value] { return gated(gate, value); }};
  });
}

uint64_t tavorin_sync_test_value_void(uint64_t gate_handle) {
  return start_future<void>(MethodErrors::None, [&] {
    auto gate = optional_gate(gate_handle);
    return AsyncWork<void>{.body = [gate] { return gated_nothing(gate); }};
  });
}

uint64_t tavorin_sync_test_keyed(TavorinSyncBuffer secret_key) {
  using TokenHandle = SharedHandle<Token>;
  return start_future<TokenHandle>(MethodErrors::Declared, [&] {
    auto key = lift_arg<std::vector<uint8_t>>("secret_key", secret_key);
    // Only the size is captured, so the key bytes go no further than this scope. For a 31-byte key
    // `check` returns the error, make_token is not run and tokens_alive stays as it was.
    return AsyncWork<TokenHandle>{
        .check = [size = key.size()]() -> std::optional<SyncError> {
          if (size != 32) return SyncError::failed("a secret key is 32 bytes");
          return std::nullopt;
        },
        .body = [] { return make_token(); }};
  });
}

int32_t tavorin_sync_test_tokens_alive(void) { return tokens_alive.load(); }
void tavorin_sync_test_token_free(uint64_t token) { release_handle(token); }

uint64_t tavorin_sync_test_fault_void(int8_t declared) { return faulting<void>(declared); }
uint64_t tavorin_sync_test_fault_bool(int8_t declared) { return faulting<bool>(declared); }
uint64_t tavorin_sync_test_fault_optional(int8_t declared) { return faulting<std::optional<std::string>>(declared); }

void tavorin_sync_test_future_wake(uint64_t future, int8_t from_runtime) {
  // Fetched before the post, and the lambda keeps the waker and not the handle, so a late wake
  // does not have to look up a future that may have been freed by then.
  auto waker = FutureBase::from_handle(future)->waker();
  if (from_runtime) {
    asio::post(runtime::Runtime::get().executor(), [waker] { waker->wake(); });
  } else {
    waker->wake();
  }
}

// A thread that belongs to neither the runtime nor the blocking pool, such as a test's own, gives
// 0.
int8_t tavorin_sync_test_thread_kind(void) {
  if (runtime::Runtime::on_worker_thread()) return 1;
  if (runtime::BlockingPool::on_pool_thread()) return 2;
  return 0;
}

uint64_t tavorin_sync_test_ask_provider(uint64_t provider, uint8_t question, TavorinSyncBuffer a,
                                        TavorinSyncBuffer b) {
  return start_future<std::string>(MethodErrors::Declared, [&] {
    // Lifted first, so the provider's handle is consumed even if one of the strings fails to
    // decode. Both strings are lifted whatever the question, since each buffer passed in must be
    // consumed.
    sync::AsyncSongProvider asked(lift_song_provider(provider));
    auto first = lift_string_arg("a", a);
    auto second = lift_string_arg("b", b);
    return AsyncWork<std::string>{
        .body = [asked, question, first, second] { return ask(asked, question, first, second); }};
  });
}

uint64_t tavorin_sync_test_ask_provider_together(uint64_t provider, uint32_t count) {
  return start_future<void>(MethodErrors::Declared, [&] {
    sync::AsyncSongProvider asked(lift_song_provider(provider));
    // The copies of `asked` stand for the same provider, so all `count` questions meet in one
    // object.
    return AsyncWork<void>{.body = [asked, count] { return ask_together(asked, count); }};
  });
}

uint64_t tavorin_sync_test_report_progress(uint64_t progress, uint64_t received, uint64_t total) {
  return start_future<void>(MethodErrors::Declared, [&] {
    auto reported = lift_transfer_progress(progress);
    return AsyncWork<void>{.body = [reported, received, total] { return report(reported, received, total); }};
  });
}

uint64_t tavorin_sync_test_library_provider_new(void) {
  // The handle takes over the only shared pointer, so giving up its last reference destroys the
  // provider and lowers library_providers_alive.
  return make_song_provider_handle(std::make_shared<LibraryProvider>());
}

int32_t tavorin_sync_test_library_providers_alive(void) { return library_providers_alive.load(); }

}  // extern "C"
