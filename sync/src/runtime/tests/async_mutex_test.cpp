// AsyncMutex: exclusion across suspension points, try_lock, hand-off order and
// cancellation of a waiting lock.
#include "runtime/async_mutex.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "runtime/runtime.h"

namespace tavorin::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

template <class T>
std::future<T> start(asio::awaitable<T> task) {
  return asio::co_spawn(Runtime::get().executor(), std::move(task), asio::use_future);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Many tasks on both workers increment a plain counter across a suspension
// point inside the lock; none is lost and no two hold the lock at once.
TEST(AsyncMutex, ExcludesAcrossSuspension) {
  for (int round = 0; round < 20; ++round) {
    AsyncMutex mutex;
    int counter = 0, holders = 0, max_holders = 0;
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < 16; ++i) {
      // Coroutine lambdas take their state as parameters: captures would
      // dangle once the closure is gone.
      tasks.push_back(start([](AsyncMutex& mutex, int& counter, int& holders, int& max_holders) -> asio::awaitable<void> {
        for (int k = 0; k < 10; ++k) {
          auto guard = co_await mutex.scoped_lock();
          max_holders = std::max(max_holders, ++holders);
          int seen = counter;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          counter = seen + 1;
          --holders;
        }
      }(mutex, counter, holders, max_holders)));
    }
    for (auto& t : tasks) t.get();
    ASSERT_EQ(counter, 160);
    ASSERT_EQ(max_holders, 1);
  }
}

TEST(AsyncMutex, TryLockAndGuard) {
  AsyncMutex mutex;
  {
    auto guard = mutex.try_scoped_lock();
    ASSERT_TRUE(guard.owns_lock());
    EXPECT_FALSE(mutex.try_lock());
  }
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

// unlock hands the lock to waiters in the order they arrived.
TEST(AsyncMutex, HandsOverInArrivalOrder) {
  AsyncMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  std::vector<int> order;
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(start([](AsyncMutex& mutex, std::vector<int>& order, int i) -> asio::awaitable<void> {
      co_await mutex.lock();
      order.push_back(i);
      mutex.unlock();
    }(mutex, order, i)));
    // Let task i queue before i + 1 starts.
    start(sleep_for(20ms)).get();
  }
  mutex.unlock();
  for (auto& t : tasks) t.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A waiting lock that loses a race against a timer leaves the queue; the lock
// is free again once its holder lets go.
TEST(AsyncMutex, CancelledWaitLeavesTheQueue) {
  AsyncMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  auto raced = start([](AsyncMutex& mutex) -> asio::awaitable<bool> {
    auto winner = co_await (mutex.lock() || sleep_for(30ms));
    co_return winner.index() == 0;
  }(mutex));
  EXPECT_FALSE(raced.get());
  mutex.unlock();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace tavorin::runtime

namespace tavorin::runtime {
namespace {

// Tasks running on strands (as the endpoint layer's and the service link's
// do) contend for one lock; each resumes on its own strand, and nothing of
// the strand outlives the wait.
TEST(AsyncMutex, WaitersOnStrandsResumeOnTheirStrand) {
  AsyncMutex mutex;
  std::atomic<int> wrong_strand{0};
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    auto strand = asio::make_strand(Runtime::get().executor());
    tasks.push_back(asio::co_spawn(strand, [](AsyncMutex& mutex, std::atomic<int>& wrong_strand) -> asio::awaitable<void> {
      for (int k = 0; k < 50; ++k) {
        auto guard = co_await mutex.scoped_lock();
        auto executor = co_await asio::this_coro::executor;
        if (!executor.target<asio::strand<asio::any_io_executor>>()->running_in_this_thread()) ++wrong_strand;
        co_await asio::post(executor, asio::use_awaitable);
      }
    }(mutex, wrong_strand), asio::use_future));
  }
  for (auto& t : tasks) t.get();
  EXPECT_EQ(wrong_strand.load(), 0);
}

}  // namespace
}  // namespace tavorin::runtime
