#include "net/runtime.h"

#include <asio/executor_work_guard.hpp>

#include <exception>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace tavorin::net {
namespace {
thread_local bool is_worker = false;
}  // namespace

bool Runtime::on_worker_thread() { return is_worker; }

void name_this_thread() {
#if defined(_WIN32)
  // Looked up at run time: older Windows and older SDK headers lack it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) set_description(GetCurrentThread(), L"tavorin-sync");
#else
  pthread_setname_np(pthread_self(), Runtime::kThreadName);
#endif
}

Runtime::Runtime() {
  int started = 0;
  try {
    for (; started < kWorkerThreads; ++started) {
      std::thread([this] {
        name_this_thread();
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

}  // namespace tavorin::net
