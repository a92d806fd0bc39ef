// A future whose runtime cannot be started fails with an internal error whose
// text begins "a runtime", instead of crashing or hanging the host.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tavorin_sync/tavorin_sync_async.h"

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs in a child: a fresh copy of the test build (so its runtime is not yet
// built), then an address-space limit that leaves no room for thread stacks.
// Exit status 0 when the call failed as it should.
int child(const std::string& copy) {
  void* lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 10;
  auto start = reinterpret_cast<uint64_t (*)(uint64_t, uint32_t)>(dlsym(lib, "tavorin_sync_test_value_u32"));
  auto poll = reinterpret_cast<void (*)(uint64_t, TavorinContinuationCallback, uint64_t)>(
      dlsym(lib, "ffi_tavorin_sync_future_poll_u32"));
  auto complete = reinterpret_cast<uint32_t (*)(uint64_t, TavorinCallStatus*)>(
      dlsym(lib, "ffi_tavorin_sync_future_complete_u32"));
  if (!start || !poll || !complete) return 11;

  rlimit limit{mapped_bytes() + (2u << 20), RLIM_INFINITY};
  limit.rlim_max = limit.rlim_cur;
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 12;

  static int8_t answer = -1;
  uint64_t future = start(0, 1);
  poll(future, [](uint64_t, int8_t code) { answer = code; }, 0);
  if (answer != TAVORIN_POLL_READY) return 13;
  TavorinCallStatus status{TAVORIN_STATUS_OK, {0, 0, nullptr}};
  complete(future, &status);
  if (status.code != TAVORIN_STATUS_UNEXPECTED) return 14;
  std::string message(reinterpret_cast<const char*>(status.error_buf.data), status.error_buf.length);
  std::fprintf(stderr, "message: %s\n", message.c_str());
  return message.rfind("a runtime", 0) == 0 ? 0 : 15;
}

size_t threads_of_this_process() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(FutureRuntime, UnbuildableRuntimeFailsTheCall) {
  if (kSanitized) GTEST_SKIP() << "sanitizers need far more address space than the limit leaves";
  // A process that already ran threads keeps their stacks cached, and the
  // child would reuse them; ctest runs each case in a fresh process.
  if (threads_of_this_process() > 1) GTEST_SKIP() << "needs a process without other threads";
  const std::string copy =
      (std::filesystem::temp_directory_path() / ("tavorin_sync_testing_copy_" + std::to_string(getpid()) + ".so"))
          .string();
  std::filesystem::copy_file(TAVORIN_SYNC_TESTING_LIBRARY, copy, std::filesystem::copy_options::overwrite_existing);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(child(copy));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::filesystem::remove(copy);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "child step " << WEXITSTATUS(status) << " failed";
}

}  // namespace
