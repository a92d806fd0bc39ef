#include "lib/inactivity_limit.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include "runtime/runtime.h"

namespace tavorin::sync {

using Clock = std::chrono::steady_clock;

// Shared by the reader and the watching coroutine; the timer is touched only
// on its strand.
struct InactivityLimitedReader::Watch {
  Watch(std::chrono::milliseconds limit, std::function<void()> stop)
      : strand(asio::make_strand(runtime::Runtime::get().executor())), timer(strand), limit(limit),
        stop(std::move(stop)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  const std::chrono::milliseconds limit;

  std::mutex mutex;
  std::function<void()> stop;  // emptied when called or when the reader goes
  bool waiting = false;
  Clock::time_point since;     // when the waiting read began
  bool gave_up = false;
};

namespace {

using Watch = InactivityLimitedReader::Watch;

// The next time to look, or none once the watch is over. Gives up on the
// peer (under the lock, so never after the reader is gone) when a read has
// waited the whole limit.
std::optional<Clock::time_point> look(Watch& watch) {
  std::lock_guard lock(watch.mutex);
  if (!watch.stop) return std::nullopt;
  const Clock::time_point now = Clock::now();
  if (!watch.waiting) return now + watch.limit;
  if (now < watch.since + watch.limit) return watch.since + watch.limit;
  watch.gave_up = true;
  std::exchange(watch.stop, nullptr)();
  return std::nullopt;
}

asio::awaitable<void> keep_watch(std::shared_ptr<Watch> watch) {
  while (auto next = look(*watch)) {
    watch->timer.expires_at(*next);
    std::error_code cancelled;
    co_await watch->timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
}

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
    : inner_(inner), limit_(limit), watch_(std::make_shared<Watch>(limit, std::move(stop))) {
  asio::co_spawn(watch_->strand, keep_watch(watch_), asio::detached);
}

InactivityLimitedReader::~InactivityLimitedReader() {
  {
    std::lock_guard lock(watch_->mutex);
    watch_->stop = nullptr;
  }
  asio::post(watch_->strand, [watch = watch_] { watch->timer.cancel(); });
}

asio::awaitable<Result<std::size_t>> InactivityLimitedReader::read_some(std::span<std::uint8_t> buffer) {
  {
    std::lock_guard lock(watch_->mutex);
    if (watch_->gave_up) co_return inactivity_failure(limit_);
    watch_->waiting = true;
    watch_->since = Clock::now();
  }
  Result<std::size_t> got = co_await inner_.read_some(buffer);
  std::lock_guard lock(watch_->mutex);
  watch_->waiting = false;
  if (watch_->gave_up) co_return inactivity_failure(limit_);
  co_return got;
}

}  // namespace tavorin::sync
