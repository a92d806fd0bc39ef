// BlockingPool: threads for work that blocks (host calls, file operations), so
// that it never holds up the runtime's worker threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace tavorin::runtime {

// A move-only job for the pool.
class BlockingJob {
 public:
  BlockingJob() = default;
  template <class F>
  explicit BlockingJob(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Runs each submitted job on a pool thread. A thread is added whenever a job
// arrives and none is idle, up to kMaxThreads; beyond that jobs queue. Threads
// carry the name given and live until the process ends. A job must
// not let an exception escape (run_blocking carries them back).
class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 64;

  // Pool threads get `thread_name` (a string literal).
  explicit BlockingPool(const char* thread_name) : thread_name_(thread_name) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Throws std::system_error only if no thread exists and none can be started.
  void submit(BlockingJob job);

  std::size_t threads() const;

  // Whether the calling thread is a pool thread.
  static bool on_pool_thread();

 private:
  void thread_main();

  const char* thread_name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<BlockingJob> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace tavorin::runtime
