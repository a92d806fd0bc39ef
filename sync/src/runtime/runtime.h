// The node runtime: the one process-wide scheduler that every asynchronous
// operation of the sync library runs on.
//
// An asio::io_context run by two worker threads, plus a pool of threads for
// blocking work (calls into the host, file operations). Every thread is named
// "tavorin-sync". The runtime is created by the first Runtime::get() and is
// never torn down: its threads live until the process ends.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <stdexcept>
#include <string>

#include "runtime/blocking_pool.h"

namespace tavorin::runtime {

// Thrown by Runtime::get() when the runtime's threads cannot be started. Its
// text begins "a runtime"; a later get() tries again.
class RuntimeUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Runtime {
 public:
  static constexpr int kWorkerThreads = 2;
  static constexpr const char* kThreadName = "tavorin-sync";

  // The process's runtime, created on first use. Thread-safe; throws
  // RuntimeUnavailable if it cannot be built.
  static Runtime& get();

  // Executor of the worker threads: tasks, timers and I/O run here.
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io_context() { return io_; }

  // The pool for blocking work; prefer run_blocking() from a task.
  BlockingPool& blocking_pool() { return pool_; }

  // Whether the calling thread is one of the runtime's workers.
  static bool on_worker_thread();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime();
  ~Runtime() = delete;  // never torn down

  // Hint 1: what a worker posts or defers stays in its own queue and runs
  // there next, and a worker that takes a batch of ready I/O runs the whole
  // batch instead of waking the other one to share it. Waking an idle thread
  // costs more than the handlers it would take (a futex wake and a context
  // switch for a few microseconds of work). The other worker is woken for
  // work posted from outside the workers (the blocking pool, the host's
  // threads) and, while awake, takes whatever is queued, the reactor too.
  asio::io_context io_{1};
  // The workers never run out of work: the runtime lives as long as the process.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_{io_.get_executor()};
  BlockingPool pool_{kThreadName};
};


}  // namespace tavorin::runtime
