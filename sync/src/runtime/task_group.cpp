#include "runtime/task_group.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/join_handle.h"

namespace tavorin::runtime {
namespace {

// How often an idle wait looks again; shutting down is rare and short.
constexpr std::chrono::milliseconds kIdleCheck{5};

asio::awaitable<void> run_counted(asio::awaitable<void> task, std::shared_ptr<std::atomic<std::size_t>> running) {
  try {
    co_await std::move(task);
  } catch (...) {
    // A fault ends the task; the group only counts.
  }
  running->fetch_sub(1);
}

}  // namespace

void TaskGroup::spawn(asio::awaitable<void> task) {
  running_->fetch_add(1);
  spawn_detached(run_counted(std::move(task), running_));
}

asio::awaitable<bool> TaskGroup::wait_until_idle(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (running_->load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(kIdleCheck);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace tavorin::runtime
