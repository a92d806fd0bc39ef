#include "runtime/blocking_pool.h"

#include <system_error>
#include <thread>

#include "port/thread_name.h"

namespace tavorin::runtime {
namespace {
thread_local bool is_pool_thread = false;
}  // namespace

bool BlockingPool::on_pool_thread() { return is_pool_thread; }

void BlockingPool::submit(BlockingJob job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // Idle threads that are already woken for earlier jobs do not count.
  if (idle_ < jobs_.size() && threads_ < kMaxThreads) {
    try {
      std::thread(&BlockingPool::thread_main, this).detach();
      ++threads_;
      return;
    } catch (const std::system_error&) {
      if (threads_ == 0) {
        jobs_.pop_back();
        throw;
      }
      // The existing threads will get to the job.
    }
  }
  // Woken after the unlock, a thread finds the mutex free instead of
  // blocking on it again at once.
  lock.unlock();
  wake_.notify_one();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::thread_main() {
  port::name_this_thread(thread_name_);
  is_pool_thread = true;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return !jobs_.empty(); });
    --idle_;
    BlockingJob job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = BlockingJob();  // release captures outside the lock
    lock.lock();
  }
}

}  // namespace tavorin::runtime
