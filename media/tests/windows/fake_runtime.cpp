/*
 * Holds the one State and mutex the fakes share, the log with its injected failures, and the
 * threads that finish look-ups late. A fake takes lock(), calls record() and stops if that returns
 * a failure. on_fake_thread() adds to a list that settle() empties and joins.
 */
#include "fake_runtime.h"

#include <thread>

#include "fake_object.h"
#include "utf16.h"

namespace tavorin::media::fake_winrt {
namespace {

std::mutex threads_lock;
std::vector<std::thread> threads;

}  // namespace

std::atomic<long>& live_objects() {
  static std::atomic<long> count{0};
  return count;
}

std::mutex& lock() {
  static std::mutex mutex;
  return mutex;
}

State& state() {
  static State current;
  return current;
}

void reset() {
  std::lock_guard hold(lock());
  State& now = state();
  now.failures.clear();
  now.files.clear();
  now.lookups_finish_at_once = false;
  now.log.clear();
  now.activations.clear();
  now.window = nullptr;
}

HRESULT record(const std::string& call, const std::string& detail) {
  State& now = state();
  now.log.push_back(detail.empty() ? call : call + " " + detail);
  auto failure = now.failures.find(call);
  return failure == now.failures.end() ? S_OK : failure->second;
}

std::u16string text(HSTRING string) {
  UINT32 length = 0;
  const wchar_t* units = WindowsGetStringRawBuffer(string, &length);
  return std::u16string(reinterpret_cast<const char16_t*>(units), length);
}

std::string utf8(HSTRING string) { return to_utf8(text(string)); }

void on_fake_thread(std::function<void()> work) {
  std::lock_guard hold(threads_lock);
  threads.emplace_back(std::move(work));
}

void settle() {
  std::vector<std::thread> running;
  {
    std::lock_guard hold(threads_lock);
    // Swapped out so that the joins run without threads_lock; work still running can then start
    // another thread, which waits for the next settle().
    running.swap(threads);
  }
  for (std::thread& thread : running) thread.join();
}

}  // namespace tavorin::media::fake_winrt
