// TaskGroup: detached tasks that someone will want to see ended, such as a
// node's connection and stream tasks when it shuts down.
//
// spawn() starts a task on the runtime and counts it until it ends (a fault
// ends it like a return); wait_until_idle() waits until none is left or a
// time limit has passed. Thread-safe; tasks may start tasks of the group.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace tavorin::runtime {

class TaskGroup {
 public:
  void spawn(asio::awaitable<void> task);
  // Tasks started and not yet ended.
  std::size_t running() const { return running_->load(); }
  // True when the group is idle, false when `limit` passed first.
  asio::awaitable<bool> wait_until_idle(std::chrono::milliseconds limit) const;

 private:
  // Shared with the tasks, which may outlive the group.
  std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace tavorin::runtime
