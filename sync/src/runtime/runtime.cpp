#include "runtime/runtime.h"

#include <asio/executor_work_guard.hpp>

#include <exception>
#include <system_error>
#include <thread>

#include "port/thread_name.h"

namespace tavorin::runtime {
namespace {
thread_local bool is_worker = false;
}  // namespace

bool Runtime::on_worker_thread() { return is_worker; }

Runtime::Runtime() {
  int started = 0;
  try {
    for (; started < kWorkerThreads; ++started) {
      std::thread([this] {
        port::name_this_thread(kThreadName);
        is_worker = true;
        io_.run();
      }).detach();
    }
  } catch (const std::system_error& e) {
    if (started == 0) {
      throw RuntimeUnavailable(std::string("a runtime for the sync library could not be started: ") + e.what());
    }
    // One worker is enough to make progress.
  }
}

Runtime& Runtime::get() {
  // A throwing constructor leaves the static uninitialised, so the next call retries.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace tavorin::runtime
