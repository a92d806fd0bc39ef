// A task group counts its tasks until they end, by a return or a fault, and
// an idle wait ends when they have or when its limit passes.
#include "runtime/task_group.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "runtime/runtime.h"

namespace tavorin::runtime {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_then_fail(std::chrono::milliseconds duration) {
  co_await sleep_for(duration);
  throw std::runtime_error("gave up");
}

bool idle_within(const TaskGroup& group, std::chrono::milliseconds limit) {
  return asio::co_spawn(Runtime::get().executor(), group.wait_until_idle(limit), asio::use_future).get();
}

TEST(TaskGroup, WaitsForEveryTaskHoweverItEnds) {
  TaskGroup group;
  EXPECT_TRUE(idle_within(group, 0ms));
  group.spawn(sleep_for(100ms));
  group.spawn(sleep_then_fail(150ms));
  EXPECT_EQ(group.running(), 2u);
  EXPECT_TRUE(idle_within(group, 5000ms));
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, AnIdleWaitEndsAtItsLimit) {
  TaskGroup group;
  group.spawn(sleep_for(1000ms));
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(idle_within(group, 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_TRUE(idle_within(group, 5000ms));
}

}  // namespace
}  // namespace tavorin::runtime
