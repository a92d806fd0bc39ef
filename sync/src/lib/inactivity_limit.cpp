#include "lib/inactivity_limit.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace tavorin::sync {

using Clock = std::chrono::steady_clock;

// One reader's state, guarded by the watcher's lock.
struct InactivityLimitedReader::Watch {
  Watch(std::chrono::milliseconds limit, std::function<void()> stop) : limit(limit), stop(std::move(stop)) {}

  const std::chrono::milliseconds limit;
  std::function<void()> stop;  // emptied when called or when the reader goes
  bool waiting = false;
  Clock::time_point since;     // when the waiting read began
  bool gave_up = false;
};

namespace {

using Watch = InactivityLimitedReader::Watch;

// Every reader of the process is watched by one timer on one strand of the
// runtime, so that a reader costs an entry in a list rather than a timer, a
// strand and a coroutine of its own (and the wake-ups of starting and
// ending them with every request). The timer is due at the earliest moment
// any reader could have waited its whole limit; a new reader or read only
// moves it when it would end before that. Like the runtime, it lives as
// long as the process.
class Watcher {
 public:
  static Watcher& get() {
    static Watcher* const watcher = new Watcher();
    return *watcher;
  }

  // Guards the list and every watch in it.
  std::mutex mutex;

  // Under the lock.
  void add(Watch* watch) {
    watches_.push_back(watch);
    wake_by(Clock::now() + watch->limit);
  }
  void remove(Watch* watch) {
    auto found = std::find(watches_.begin(), watches_.end(), watch);
    if (found == watches_.end()) return;
    *found = watches_.back();
    watches_.pop_back();
    // The timer may stay due: finding nothing to do then is harmless.
  }
  // Makes sure the timer is due no later than `time`.
  void wake_by(Clock::time_point time) {
    if (due_ && *due_ <= time) return;
    due_ = time;
    asio::post(strand_, [this] { arm(); });
  }

 private:
  Watcher() : strand_(asio::make_strand(runtime::Runtime::get().executor())), timer_(strand_) {}

  // On the strand, after wake_by moved the due time.
  void arm() {
    std::lock_guard lock(mutex);
    if (due_) wait_until(*due_);
  }

  // On the strand, under the lock.
  void wait_until(Clock::time_point time) {
    timer_.expires_at(time);
    timer_.async_wait([this](std::error_code cancelled) {
      if (!cancelled) look();
    });
  }

  // Gives up on every reader whose read has waited its whole limit and sets
  // the timer for the next moment one could; idle when no reader is left.
  void look() {
    std::lock_guard lock(mutex);
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (Watch* watch : watches_) {
      if (!watch->stop) continue;
      Clock::time_point at = now + watch->limit;
      if (watch->waiting) {
        at = watch->since + watch->limit;
        if (now >= at) {
          watch->gave_up = true;
          std::exchange(watch->stop, nullptr)();
          continue;
        }
      }
      next = next ? std::min(*next, at) : at;
    }
    due_ = next;
    if (next) wait_until(*next);
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::vector<Watch*> watches_;
  std::optional<Clock::time_point> due_;  // when the timer fires; none when idle
};

std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) {
    const auto seconds = limit.count() / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

SyncError inactivity_failure(std::chrono::milliseconds limit) {
  return SyncError::failed("nothing arrived from that device for " + duration_text(limit));
}

InactivityLimitedReader::InactivityLimitedReader(ByteReader& inner, std::chrono::milliseconds limit,
                                                 std::function<void()> stop)
    : inner_(inner), limit_(limit), watch_(std::make_unique<Watch>(limit, std::move(stop))) {
  Watcher& watcher = Watcher::get();
  std::lock_guard lock(watcher.mutex);
  watcher.add(watch_.get());
}

InactivityLimitedReader::~InactivityLimitedReader() {
  Watcher& watcher = Watcher::get();
  std::lock_guard lock(watcher.mutex);
  watch_->stop = nullptr;
  watcher.remove(watch_.get());
}

asio::awaitable<Result<std::size_t>> InactivityLimitedReader::read_some(std::span<std::uint8_t> buffer) {
  Watcher& watcher = Watcher::get();
  {
    std::lock_guard lock(watcher.mutex);
    if (watch_->gave_up) co_return inactivity_failure(limit_);
    watch_->waiting = true;
    watch_->since = Clock::now();
    watcher.wake_by(watch_->since + limit_);
  }
  Result<std::size_t> got = co_await inner_.read_some(buffer);
  std::lock_guard lock(watcher.mutex);
  watch_->waiting = false;
  if (watch_->gave_up) co_return inactivity_failure(limit_);
  co_return got;
}

}  // namespace tavorin::sync
