// The future protocol through the real exports: the test build of the
// library (its extra operations start futures) loaded with dlopen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async_host.h"
#include "tavorin_sync_testing.h"

// LeakSanitizer crashes when it walks the dynamic TLS of threads that a
// dlopen-loaded library started (the runtime's workers); roots in TLS are
// left out for this test program.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() { return "use_tls=0"; }

namespace {

using namespace async_host;
using namespace std::chrono_literals;

using PollFn = void(uint64_t, TavorinContinuationCallback, uint64_t);
using FreeFn = void(uint64_t);

struct FutureApi {
  const Library& lib = test_build();
  std::string family;
  explicit FutureApi(std::string family) : family(std::move(family)) {}

  void poll(uint64_t future, Continuations& to) const {
    lib.fn<PollFn>("ffi_tavorin_sync_future_poll_" + family)(future, &Continuations::callback, to.data());
  }
  void cancel(uint64_t future) const { lib.fn<FreeFn>("ffi_tavorin_sync_future_cancel_" + family)(future); }
  void free(uint64_t future) const { lib.fn<FreeFn>("ffi_tavorin_sync_future_free_" + family)(future); }
  template <class C>
  C complete(uint64_t future, TavorinCallStatus* status) const {
    return lib.fn<C(uint64_t, TavorinCallStatus*)>("ffi_tavorin_sync_future_complete_" + family)(future, status);
  }
};

// A gate of the test library, freed at the end of the test.
struct Gate {
  const Library& lib = test_build();
  uint64_t handle = lib.fn<uint64_t()>("tavorin_sync_test_gate_new")();
  ~Gate() { lib.fn<void(uint64_t)>("tavorin_sync_test_gate_free")(handle); }
  void open() const { lib.fn<void(uint64_t)>("tavorin_sync_test_gate_open")(handle); }
  uint32_t finished() const { return lib.fn<uint32_t(uint64_t)>("tavorin_sync_test_gate_finished")(handle); }
  bool wait_finished(uint32_t n) const {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (finished() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

uint64_t gated_u32(const Gate& gate, uint32_t value) {
  return test_build().fn<uint64_t(uint64_t, uint32_t)>("tavorin_sync_test_value_u32")(gate.handle, value);
}

uint64_t keyed(const std::string& serialised_key) {
  return test_build().fn<uint64_t(TavorinSyncBuffer)>("tavorin_sync_test_keyed")(test_build().buffer_from(serialised_key));
}

std::string serialised_key(int32_t declared_length, size_t actual_bytes, size_t junk = 0) {
  std::string out = bytes({(declared_length >> 24) & 0xFF, (declared_length >> 16) & 0xFF,
                           (declared_length >> 8) & 0xFF, declared_length & 0xFF});
  out += std::string(actual_bytes, '\x07');
  out += std::string(junk, '\x01');
  return out;
}

// SyncError.Failed with `message`, serialised.
std::string serialised_failed(const std::string& message) {
  const auto n = static_cast<int>(message.size());
  return bytes({0, 0, 0, 1, (n >> 24) & 0xFF, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF}) + message;
}

// Every family delivers its value through its own complete export.
template <class C, class Value>
void check_family(const std::string& suffix, Value value) {
  SCOPED_TRACE(suffix);
  FutureApi api(suffix);
  uint64_t future = test_build().fn<uint64_t(uint64_t, Value)>("tavorin_sync_test_value_" + suffix)(0, value);
  expect_ready(test_build(), suffix, future);
  TavorinCallStatus status = testkit::fresh_status();
  C got = api.complete<C>(future, &status);
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  EXPECT_EQ(got, static_cast<C>(value));
  api.free(future);
}

TEST(Future, EachFamilyDeliversItsValue) {
  check_family<uint8_t>("u8", uint8_t{200});
  check_family<int8_t>("i8", int8_t{-100});
  check_family<uint16_t>("u16", uint16_t{65000});
  check_family<int16_t>("i16", int16_t{-32000});
  check_family<uint32_t>("u32", uint32_t{4000000000u});
  check_family<int32_t>("i32", int32_t{-2000000000});
  check_family<uint64_t>("u64", uint64_t{18000000000000000000ull});
  check_family<int64_t>("i64", int64_t{-9000000000000000000ll});
  check_family<float>("f32", 1.5f);
  check_family<double>("f64", -2.25);

  FutureApi buffer("buffer");
  uint64_t text = test_build().fn<uint64_t(uint64_t, TavorinSyncBuffer)>("tavorin_sync_test_value_buffer")(
      0, test_build().buffer_from("caf\xc3\xa9"));
  expect_ready(test_build(), "buffer", text);
  TavorinCallStatus status = testkit::fresh_status();
  EXPECT_EQ(test_build().take_string(buffer.complete<TavorinSyncBuffer>(text, &status)), "caf\xc3\xa9");
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  buffer.free(text);

  FutureApi none("void");
  uint64_t nothing = test_build().fn<uint64_t(uint64_t)>("tavorin_sync_test_value_void")(0);
  expect_ready(test_build(), "void", nothing);
  status = testkit::fresh_status();
  none.complete<void>(nothing, &status);
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  none.free(nothing);
}

TEST(Future, CompleteOfAnotherFamilyIsUnexpected) {
  uint64_t future = test_build().fn<uint64_t(uint64_t, uint32_t)>("tavorin_sync_test_value_u32")(0, 7);
  expect_ready(test_build(), "u32", future);
  TavorinCallStatus status = testkit::fresh_status();
  EXPECT_EQ(FutureApi("u64").complete<uint64_t>(future, &status), 0u);
  EXPECT_EQ(status.code, TAVORIN_STATUS_UNEXPECTED);
  EXPECT_EQ(test_build().take_string(status.error_buf), "complete was called with the family of another result type");
  // The result is still there for the right family.
  status = testkit::fresh_status();
  EXPECT_EQ(FutureApi("u32").complete<uint32_t>(future, &status), 7u);
  FutureApi("u32").free(future);
}

TEST(Future, TheTwelveCancelExportsAreOneFunction) {
  void* first = production().symbol("ffi_tavorin_sync_future_cancel_u8");
  for (const char* suffix : {"i8", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64", "buffer", "void"}) {
    EXPECT_EQ(production().symbol(std::string("ffi_tavorin_sync_future_cancel_") + suffix), first) << suffix;
  }
}

// Calls that are decided at the first poll answer POLL_READY from inside it:
// an argument that did not decode, or a preliminary check that refuses.
TEST(Future, DecidedCallsAreReadyInsideTheFirstPoll) {
  struct Case {
    const char* name;
    std::string key;
    int8_t code;
    std::string error;
  };
  const Case cases[] = {
      {"one junk byte", serialised_key(32, 32, 1), TAVORIN_STATUS_UNEXPECTED,
       "Failed to convert arg 'secret_key':\njunk data left in buffer after lifting (count: 1)"},
      {"truncated", serialised_key(32, 31), TAVORIN_STATUS_UNEXPECTED,
       "Failed to convert arg 'secret_key':\nnot enough bytes remaining in buffer (31 < 32)"},
      {"31-byte key", serialised_key(31, 31), TAVORIN_STATUS_ERROR,
       serialised_failed("a secret key is 32 bytes")},
  };
  FutureApi api("u64");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t future = keyed(c.key);
    Continuations first;
    api.poll(future, first);
    ASSERT_EQ(first.count(), 1u) << "not answered inside poll";
    EXPECT_EQ(first.last(), TAVORIN_POLL_READY);
    EXPECT_EQ(first.calls()[0].thread, std::this_thread::get_id());
    TavorinCallStatus status = testkit::fresh_status();
    EXPECT_EQ(api.complete<uint64_t>(future, &status), 0u);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(test_build().take_string(status.error_buf), c.error);
    api.free(future);
  }
}

// A handle result belongs to the host once completed; one never taken is
// released at free.
TEST(Future, HandleResultsAreHandedOverOrReleased) {
  auto alive = test_build().fn<int32_t()>("tavorin_sync_test_tokens_alive");
  FutureApi api("u64");

  uint64_t taken = keyed(serialised_key(32, 32));
  expect_ready(test_build(), "u64", taken);
  TavorinCallStatus status = testkit::fresh_status();
  uint64_t token = api.complete<uint64_t>(taken, &status);
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  EXPECT_NE(token, 0u);
  EXPECT_EQ(token % 2, 0u) << "library handles are even";
  api.free(taken);
  EXPECT_EQ(alive(), 1);
  test_build().fn<void(uint64_t)>("tavorin_sync_test_token_free")(token);
  EXPECT_EQ(alive(), 0);

  uint64_t discarded = keyed(serialised_key(32, 32));
  expect_ready(test_build(), "u64", discarded);
  EXPECT_EQ(alive(), 1);
  api.free(discarded);
  EXPECT_EQ(alive(), 0);
}

// Poll twice with no wake-up between: the second poll answers the first
// callback POLL_AGAIN and keeps its own until the task's wake-up.
TEST(Future, SecondPollReplacesTheStoredCallback) {
  Gate gate;
  FutureApi api("u32");
  uint64_t future = gated_u32(gate, 11);
  Continuations first, second, third;
  api.poll(future, first);
  EXPECT_EQ(first.count(), 0u);
  api.poll(future, second);
  ASSERT_EQ(first.count(), 1u);
  EXPECT_EQ(first.last(), TAVORIN_POLL_AGAIN);
  EXPECT_EQ(second.count(), 0u);

  gate.open();
  ASSERT_TRUE(second.wait_for(1));
  EXPECT_EQ(second.last(), TAVORIN_POLL_AGAIN);
  EXPECT_NE(second.calls()[0].thread, std::this_thread::get_id()) << "woken from a library thread";
  api.poll(future, third);
  ASSERT_EQ(third.count(), 1u);
  EXPECT_EQ(third.last(), TAVORIN_POLL_READY);
  TavorinCallStatus status = testkit::fresh_status();
  EXPECT_EQ(api.complete<uint32_t>(future, &status), 11u);
  EXPECT_EQ(first.count() + second.count() + third.count(), 3u) << "each callback exactly once";
  api.free(future);
}

// A wake-up with no callback stored is remembered: the next poll that finds
// the call pending answers POLL_AGAIN at once, and the one after waits again.
TEST(Future, WakeUpWithoutCallbackIsRemembered) {
  Gate gate;
  FutureApi api("u32");
  auto wake = test_build().fn<void(uint64_t, int8_t)>("tavorin_sync_test_future_wake");
  uint64_t future = gated_u32(gate, 5);
  Continuations first, second, third;
  api.poll(future, first);
  wake(future, 0);  // answers the stored callback
  ASSERT_EQ(first.count(), 1u);
  EXPECT_EQ(first.last(), TAVORIN_POLL_AGAIN);
  wake(future, 0);  // nothing stored: remembered
  api.poll(future, second);
  ASSERT_EQ(second.count(), 1u) << "the remembered wake-up answers inside poll";
  EXPECT_EQ(second.last(), TAVORIN_POLL_AGAIN);
  api.poll(future, third);
  EXPECT_EQ(third.count(), 0u) << "the wake-up was used up";

  gate.open();
  ASSERT_TRUE(third.wait_for(1));
  expect_ready(test_build(), "u32", future);
  TavorinCallStatus status = testkit::fresh_status();
  EXPECT_EQ(api.complete<uint32_t>(future, &status), 5u);
  api.free(future);
}

// Cancel answers a stored callback POLL_READY; complete then reports
// CANCELLED, and the task still runs to its end.
TEST(Future, CancelAnswersTheStoredCallbackAndTheTaskRunsOn) {
  Gate gate;
  FutureApi api("u32");
  uint64_t future = gated_u32(gate, 9);
  Continuations stored, after;
  api.poll(future, stored);
  api.cancel(future);
  ASSERT_EQ(stored.count(), 1u);
  EXPECT_EQ(stored.last(), TAVORIN_POLL_READY);
  api.poll(future, after);
  ASSERT_EQ(after.count(), 1u);
  EXPECT_EQ(after.last(), TAVORIN_POLL_READY);

  TavorinCallStatus status = testkit::fresh_status();
  EXPECT_EQ(api.complete<uint32_t>(future, &status), 0u);
  EXPECT_EQ(status.code, TAVORIN_STATUS_CANCELLED);
  EXPECT_EQ(status.error_buf.data, nullptr);
  EXPECT_EQ(status.error_buf.length, 0u);
  gate.open();
  EXPECT_TRUE(gate.wait_finished(1));
  api.free(future);
}

// A result already stored survives cancel.
TEST(Future, CancelAfterTheResultKeepsIt) {
  FutureApi api("u32");
  uint64_t future = test_build().fn<uint64_t(uint64_t, uint32_t)>("tavorin_sync_test_value_u32")(0, 77);
  expect_ready(test_build(), "u32", future);
  api.cancel(future);
  TavorinCallStatus status = testkit::fresh_status();
  EXPECT_EQ(api.complete<uint32_t>(future, &status), 77u);
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  api.free(future);
}

// Complete before POLL_READY, and complete a second time: CANCELLED, with the
// task still running to its end in the first case.
TEST(Future, CompleteBeforeReadyOrTwiceIsCancelled) {
  Gate gate;
  FutureApi api("u32");
  uint64_t early = gated_u32(gate, 1);
  Continuations stored;
  api.poll(early, stored);
  TavorinCallStatus status = testkit::fresh_status();
  EXPECT_EQ(api.complete<uint32_t>(early, &status), 0u);
  EXPECT_EQ(status.code, TAVORIN_STATUS_CANCELLED);
  gate.open();
  EXPECT_TRUE(gate.wait_finished(1));

  uint64_t twice = test_build().fn<uint64_t(uint64_t, uint32_t)>("tavorin_sync_test_value_u32")(0, 2);
  expect_ready(test_build(), "u32", twice);
  status = testkit::fresh_status();
  EXPECT_EQ(api.complete<uint32_t>(twice, &status), 2u);
  status = testkit::fresh_status();
  EXPECT_EQ(api.complete<uint32_t>(twice, &status), 0u);
  EXPECT_EQ(status.code, TAVORIN_STATUS_CANCELLED);
  api.free(early);
  api.free(twice);
}

// A task that ends by a fault: SyncError.Failed with the fault's description
// where the method declares an error, the empty outcome where it does not.
TEST(Future, TaskFaultsMapByDeclaredError) {
  const std::string failed = serialised_failed("a background task failed: the task gave up");
  struct Case {
    const char* export_name;
    const char* family;
    int8_t declared;
    int8_t code;
    std::string error;  // for STATUS_ERROR
    std::string value;  // the result for STATUS_OK, as text
  };
  const Case cases[] = {
      {"tavorin_sync_test_fault_void", "void", 1, TAVORIN_STATUS_ERROR, failed, ""},
      {"tavorin_sync_test_fault_void", "void", 0, TAVORIN_STATUS_OK, "", ""},
      {"tavorin_sync_test_fault_bool", "i8", 1, TAVORIN_STATUS_ERROR, failed, "0"},
      {"tavorin_sync_test_fault_bool", "i8", 0, TAVORIN_STATUS_OK, "", "0"},
      {"tavorin_sync_test_fault_optional", "buffer", 0, TAVORIN_STATUS_OK, "", bytes({0})},
      {"tavorin_sync_test_fault_optional", "buffer", 1, TAVORIN_STATUS_ERROR, failed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.export_name) + " declared=" + std::to_string(c.declared));
    FutureApi api(c.family);
    uint64_t future = test_build().fn<uint64_t(int8_t)>(c.export_name)(c.declared);
    expect_ready(test_build(), c.family, future);
    TavorinCallStatus status = testkit::fresh_status();
    std::string value;
    if (std::string(c.family) == "void") {
      api.complete<void>(future, &status);
    } else if (std::string(c.family) == "i8") {
      value = std::to_string(api.complete<int8_t>(future, &status));
    } else {
      value = test_build().take_string(api.complete<TavorinSyncBuffer>(future, &status));
    }
    EXPECT_EQ(status.code, c.code);
    if (c.code == TAVORIN_STATUS_ERROR) {
      EXPECT_EQ(test_build().take_string(status.error_buf), c.error);
    }
    EXPECT_EQ(value, c.value);
    api.free(future);
  }
}

// A host that polls again from inside its continuation, and completes from
// inside the POLL_READY one, is never held up by the library's own locks.
TEST(Future, ContinuationsMayCallBackIn) {
  struct Host {
    FutureApi api{"u32"};
    uint64_t future = 0;
    std::atomic<int> again = 0;
    std::atomic<uint32_t> value = 0;
    std::atomic<bool> done = false;
    static void on_poll(uint64_t data, int8_t code) {
      auto* host = reinterpret_cast<Host*>(data);
      if (code == TAVORIN_POLL_AGAIN) {
        ++host->again;
        host->api.lib.fn<PollFn>("ffi_tavorin_sync_future_poll_u32")(host->future, &on_poll, data);
        return;
      }
      TavorinCallStatus status = testkit::fresh_status();
      host->value = host->api.complete<uint32_t>(host->future, &status);
      host->done = true;
    }
  };
  for (int round = 0; round < 50; ++round) {
    Gate gate;
    Host host;
    host.future = gated_u32(gate, 40 + round);
    host.api.lib.fn<PollFn>("ffi_tavorin_sync_future_poll_u32")(host.future, &Host::on_poll,
                                                                reinterpret_cast<uint64_t>(&host));
    gate.open();
    for (auto until = std::chrono::steady_clock::now() + 10s; !host.done && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(host.done);
    EXPECT_EQ(host.value.load(), 40u + round);
    EXPECT_GE(host.again.load(), 1);
    host.api.free(host.future);
  }
}

// A body that returns its declared error: STATUS_ERROR with it.
TEST(Future, DeclaredErrorOfTheBody) {
  const Library& lib = test_build();
  uint64_t provider = lib.fn<uint64_t()>("tavorin_sync_test_library_provider_new")();
  uint64_t future = lib.fn<uint64_t(uint64_t, uint8_t, TavorinSyncBuffer, TavorinSyncBuffer)>(
      "tavorin_sync_test_ask_provider")(provider, 99, lib.buffer_from(""), lib.buffer_from(""));
  expect_ready(lib, "buffer", future);
  TavorinCallStatus status = testkit::fresh_status();
  TavorinSyncBuffer result = FutureApi("buffer").complete<TavorinSyncBuffer>(future, &status);
  EXPECT_EQ(result.data, nullptr);
  EXPECT_EQ(status.code, TAVORIN_STATUS_ERROR);
  EXPECT_EQ(lib.take_string(status.error_buf), serialised_failed("no such question"));
  FutureApi("buffer").free(future);
  EXPECT_EQ(lib.fn<int32_t()>("tavorin_sync_test_library_providers_alive")(), 0) << "the task let the provider go";
}

// Free while the task's wake-up (or a wake-up posted to a runtime thread)
// races in. Every stored callback is answered exactly once, either by the
// wake-up (POLL_AGAIN) or by free (POLL_READY), and nothing touches the freed
// future. Run many times; ThreadSanitizer watches the races.
TEST(Future, FreeRacesAWakeUpFromTheRuntime) {
  constexpr int kRounds = 300;
  FutureApi api("u32");
  auto wake = test_build().fn<void(uint64_t, int8_t)>("tavorin_sync_test_future_wake");
  Gate gate;
  gate.open();  // tasks end as soon as they run
  std::vector<std::unique_ptr<Continuations>> stored;
  for (int round = 0; round < kRounds; ++round) {
    stored.push_back(std::make_unique<Continuations>());
    uint64_t future = gated_u32(gate, round);
    api.poll(future, *stored.back());  // starts the task, stores the callback
    if (round % 2) wake(future, 1);
    if (round % 3 == 0) std::this_thread::yield();
    api.free(future);
  }
  ASSERT_TRUE(gate.wait_finished(kRounds));
  for (auto& continuations : stored) {
    ASSERT_TRUE(continuations->wait_for(1));
  }
  std::this_thread::sleep_for(20ms);  // room for a stray second call
  for (auto& continuations : stored) {
    EXPECT_EQ(continuations->count(), 1u);
  }
}

// Many hosts' threads poll their own futures at once, each woken from the
// runtime; every call ends with its own value.
TEST(Future, ConcurrentFuturesOnManyThreads) {
  constexpr int kThreads = 4, kCalls = 50;
  std::vector<std::thread> hosts;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([t, &wrong] {
      FutureApi api("u32");
      for (int i = 0; i < kCalls; ++i) {
        uint32_t value = t * 1000 + i;
        uint64_t future = test_build().fn<uint64_t(uint64_t, uint32_t)>("tavorin_sync_test_value_u32")(0, value);
        expect_ready(test_build(), "u32", future);
        TavorinCallStatus status = testkit::fresh_status();
        if (api.complete<uint32_t>(future, &status) != value) ++wrong[t];
        api.free(future);
      }
    });
  }
  for (auto& host : hosts) host.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0);
}

}  // namespace
