// The node runtime: one instance, named threads, blocking work off the
// workers, and join handles that carry a task's fault.
#include "runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/blocking.h"
#include "runtime/join_handle.h"

namespace tavorin::runtime {
namespace {

// Runs a coroutine on the runtime and waits for it from the test's thread.
template <class T>
T run_on_runtime(asio::awaitable<T> task) {
  return asio::co_spawn(Runtime::get().executor(), std::move(task), asio::use_future).get();
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Runtime, IsOneInstancePerProcess) {
  EXPECT_EQ(&Runtime::get(), &Runtime::get());
}

// Workers and pool threads carry the runtime's name; blocking work leaves the worker.
TEST(Runtime, ThreadsAreNamedAndBlockingWorkLeavesTheWorker) {
  struct Seen {
    std::string worker, pool;
    std::thread::id worker_id, pool_id;
  };
  Seen seen = run_on_runtime([]() -> asio::awaitable<Seen> {
    Seen s;
    s.worker = thread_name();
    s.worker_id = std::this_thread::get_id();
    auto [name, id] = co_await run_blocking([] { return std::pair(thread_name(), std::this_thread::get_id()); });
    s.pool = name;
    s.pool_id = id;
    co_return s;
  }());
  EXPECT_EQ(seen.worker, "tavorin-sync");
  EXPECT_EQ(seen.pool, "tavorin-sync");
  EXPECT_NE(seen.worker_id, seen.pool_id);
}

TEST(Runtime, RunBlockingCarriesExceptionsBack) {
  std::string caught = run_on_runtime([]() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }());
  EXPECT_EQ(caught, "disk on fire");
}

// The workers keep what they post to themselves, but work posted from
// another thread still runs while one worker is held in a long handler: the
// second worker takes it.
TEST(Runtime, WorkFromOutsideRunsWhileAWorkerIsHeld) {
  auto entered = std::make_shared<std::promise<std::thread::id>>();
  auto release = std::make_shared<std::promise<void>>();
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  auto held_on = entered->get_future();
  auto ran_on = ran->get_future();
  asio::post(Runtime::get().executor(), [entered, wait = release->get_future().share()] {
    entered->set_value(std::this_thread::get_id());
    wait.wait();
  });
  const auto held = held_on.get();
  asio::post(Runtime::get().executor(), [ran] { ran->set_value(std::this_thread::get_id()); });
  const bool ran_meanwhile = ran_on.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release->set_value();
  ASSERT_TRUE(ran_meanwhile);
  EXPECT_NE(ran_on.get(), held);
}

// Several blocking jobs run at once: each waits for all the others.
TEST(Runtime, BlockingJobsRunConcurrently) {
  constexpr int kJobs = 6;
  std::barrier meet(kJobs);
  std::atomic<int> done = 0;
  for (int i = 0; i < kJobs; ++i) {
    spawn_detached([](std::barrier<>& meet, std::atomic<int>& done) -> asio::awaitable<void> {
      co_await run_blocking([&] { meet.arrive_and_wait(); });
      ++done;
    }(meet, done));
  }
  while (done.load() < kJobs) std::this_thread::yield();
  EXPECT_GE(Runtime::get().blocking_pool().threads(), static_cast<std::size_t>(kJobs));
}

TEST(JoinHandle, ReportsValueOrFaultText) {
  auto ok = spawn([]() -> asio::awaitable<int> { co_return 42; }());
  auto bad = spawn([]() -> asio::awaitable<int> {
    throw std::logic_error("no such song");
    co_return 0;
  }());
  EXPECT_EQ(run_on_runtime(ok.join()), 42);
  // The fault is turned into text inside the runtime: an exception object
  // handed between threads would be shared with libstdc++'s uninstrumented
  // reference counting, which ThreadSanitizer cannot follow.
  std::string fault = run_on_runtime([](JoinHandle<int> bad) -> asio::awaitable<std::string> {
    try {
      co_await bad.join();
    } catch (const TaskFailed& e) {
      co_return e.what();
    }
    co_return "join did not report the fault";
  }(bad));
  EXPECT_EQ(fault, "a background task failed: no such song");
}

// on_finish after the end runs at once on the caller's thread.
TEST(JoinHandle, OnFinishAfterTheEndRunsAtOnce) {
  auto task = spawn([]() -> asio::awaitable<void> { co_return; }());
  run_on_runtime(task.join());
  EXPECT_TRUE(task.finished());
  std::thread::id ran_on;
  task.on_finish([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace tavorin::runtime
