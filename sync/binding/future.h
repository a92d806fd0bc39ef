// Futures: the library side of an asynchronous export.
//
// An asynchronous export decodes its arguments and calls start_future(),
// which returns the future handle at once. The first poll runs the method's
// preliminary check on the polling thread and starts the body as a task on
// the node runtime; later polls look whether that task has ended. The task
// wakes the future when it ends, from a runtime thread.
//
// Threads and ownership:
//  - The host's thread is never blocked: poll only checks and starts, complete
//    only takes what is there.
//  - Two locks: the waiting state (FutureWaker) and the operation with its
//    result slot. The operation lock is never taken under the waiting lock,
//    and the host's continuation is never invoked under either.
//  - The task holds only the waker, never the future: freeing the future
//    while the task runs (or while its wake-up is in flight) is safe, and the
//    task runs to its end with its outcome discarded. Every stored
//    continuation is answered exactly once; one that a wake-up took just
//    before free may still run on a runtime thread after free has returned.
//  - The body owns whatever it captured (object references, decoded
//    arguments) until it ends; a success value not taken by complete is
//    destroyed at free (a SharedHandle drops its reference).
//
// Usage, for an export `uint64_t f(uint64_t self, TavorinSyncBuffer peer)`:
//
//   return start_future<std::vector<SongEntry>>(MethodErrors::Declared, [&] {
//     auto node = SharedHandle<SyncNode>::take(self);
//     auto id = lift_string_arg("peer", peer);
//     return AsyncWork<std::vector<SongEntry>>{
//         .body = [node, id] { return node->fetch_catalog(id); }};
//   });
//
// Let the body call a named coroutine (a function or member returning
// asio::awaitable) rather than be a coroutine lambda itself: GCC 12 can give
// coroutine lambdas nested in lambdas clashing symbol names.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "binding/future_lowering.h"
#include "binding/future_waker.h"
#include "lib/result.h"
#include "lib/sync_error.h"
#include "runtime/join_handle.h"
#include "tavorin_sync/tavorin_sync_async.h"

namespace tavorin::binding {

// Whether the method declares SyncError. It decides what a task that ends by
// an internal fault produces: SyncError.Failed with the fault's description,
// or (without a declared error) the empty outcome T{}.
enum class MethodErrors { Declared, None };

// What an asynchronous method does once polled.
template <class T>
struct AsyncWork {
  // Runs at the first poll, on the polling thread; a SyncError ends the call
  // without starting a task. May be empty.
  std::function<std::optional<sync::SyncError>()> check = {};
  // Makes the task's body. The callable stays alive until the body ends.
  std::function<asio::awaitable<sync::Result<T>>()> body = {};
};

// A failure waiting in a result slot: STATUS_ERROR with a serialised
// SyncError, or STATUS_UNEXPECTED with a message.
struct StoredFailure {
  int8_t code;
  std::vector<uint8_t> bytes;

  static StoredFailure unexpected(std::string_view message);
  static StoredFailure declared(const sync::SyncError& error);
  // The exception being handled, mapped as the fault boundary maps it (a
  // thrown SyncError is declared). Call only inside a catch block.
  static StoredFailure current();
};

// Writes a failure, or STATUS_CANCELLED with an empty buffer, to `status`.
void write_failure(TavorinCallStatus* status, const StoredFailure& failure);
void write_cancelled(TavorinCallStatus* status);

class FutureBase {
 public:
  virtual ~FutureBase() = default;

  static FutureBase* from_handle(uint64_t handle) { return reinterpret_cast<FutureBase*>(handle); }
  uint64_t handle() { return reinterpret_cast<uint64_t>(this); }

  FutureFamily family() const { return family_; }
  const std::shared_ptr<FutureWaker>& waker() const { return waker_; }

  void poll(TavorinContinuationCallback callback, uint64_t callback_data);
  void cancel() { waker_->cancel(); }
  // Cancels, drops the operation and any result, and destroys the future.
  void free();

 protected:
  explicit FutureBase(FutureFamily family) : family_(family), waker_(std::make_shared<FutureWaker>()) {}

  // Advances the operation once; true when the call is ready.
  virtual bool advance() = 0;
  virtual void drop_operation() = 0;

 private:
  FutureFamily family_;
  std::shared_ptr<FutureWaker> waker_;
};

// A future whose complete export returns CType.
template <class CType>
class FutureOf : public FutureBase {
 public:
  virtual CType complete(TavorinCallStatus* status) = 0;

 protected:
  using FutureBase::FutureBase;
};

namespace detail {

// Keeps `body` alive while its coroutine runs; a thrown SyncError counts as
// returned.
template <class T>
asio::awaitable<sync::Result<T>> run_body(std::function<asio::awaitable<sync::Result<T>>()> body) {
  try {
    co_return co_await body();
  } catch (const sync::SyncError& error) {
    co_return error;
  }
}

}  // namespace detail

template <class T>
class Future final : public FutureOf<typename FutureLowering<T>::CType> {
  using Lowering = FutureLowering<T>;
  using CType = typename Lowering::CType;
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Slot = std::variant<Value, StoredFailure>;

 public:
  Future(MethodErrors errors, std::optional<StoredFailure> deferred, AsyncWork<T> work)
      : FutureOf<CType>(Lowering::Family), errors_(errors), deferred_(std::move(deferred)), work_(std::move(work)) {}

  CType complete(TavorinCallStatus* status) override {
    std::optional<Slot> taken = take_operation();
    if (!taken) {
      write_cancelled(status);
      return zero();
    }
    if (auto* failure = std::get_if<StoredFailure>(&*taken)) {
      write_failure(status, *failure);
      return zero();
    }
    try {
      return Lowering::lower(std::move(std::get<Value>(*taken)));
    } catch (const std::exception& e) {
      write_failure(status, StoredFailure::unexpected(e.what()));
      return zero();
    }
  }

 private:
  static CType zero() {
    if constexpr (!std::is_void_v<CType>) return CType{};
  }

  bool advance() override {
    std::lock_guard lock(mutex_);
    if (slot_ || gone_) return true;
    try {
      if (!started_) {
        started_ = true;
        if (deferred_) {
          slot_.emplace(std::move(*deferred_));
          return true;
        }
        if (work_.check) {
          if (auto refused = work_.check()) {
            slot_.emplace(StoredFailure::declared(*refused));
            return true;
          }
        }
        task_.emplace(runtime::spawn(detail::run_body<T>(std::move(work_.body))));
        work_ = {};
        task_->on_finish([waker = this->waker()] { waker->wake(); });
      }
      if (!task_->finished()) return false;
      settle();
    } catch (...) {
      slot_.emplace(StoredFailure::current());
    }
    return true;
  }

  // The task has ended: its outcome becomes the result.
  void settle() {
    auto task = std::move(*task_);
    task_.reset();
    try {
      sync::Result<T> outcome = task.take();
      if (!outcome.ok()) {
        slot_.emplace(StoredFailure::declared(outcome.error()));
      } else if constexpr (std::is_void_v<T>) {
        slot_.emplace(std::monostate{});
      } else {
        slot_.emplace(std::in_place_index<0>, std::move(outcome).value());
      }
    } catch (const runtime::TaskFailed& fault) {
      if constexpr (std::is_default_constructible_v<Value>) {
        if (errors_ == MethodErrors::None) {
          slot_.emplace(Value{});
          return;
        }
      }
      slot_.emplace(StoredFailure::declared(sync::SyncError::failed(fault.what())));
    }
  }

  void drop_operation() override { take_operation(); }

  // Empties the result slot and drops the operation; what they held is
  // destroyed by the caller, outside the lock.
  std::optional<Slot> take_operation() {
    std::optional<Slot> slot;
    AsyncWork<T> work;
    std::optional<runtime::JoinHandle<sync::Result<T>>> task;
    std::lock_guard lock(mutex_);
    gone_ = true;
    slot.swap(slot_);
    std::swap(work, work_);
    task.swap(task_);
    return slot;
  }

  const MethodErrors errors_;
  std::mutex mutex_;
  bool started_ = false;
  bool gone_ = false;
  std::optional<StoredFailure> deferred_;
  AsyncWork<T> work_;
  std::optional<runtime::JoinHandle<sync::Result<T>>> task_;
  std::optional<Slot> slot_;
};

// Creates the future of one asynchronous call and returns its handle.
// `prepare` runs now, on the caller's thread: it takes over the object
// reference, decodes the arguments and returns the work. Whatever it throws
// is remembered and reported at the first poll, which is then ready: a
// "Failed to convert arg" failure (or any other fault) as STATUS_UNEXPECTED
// with its text, a thrown SyncError as STATUS_ERROR.
template <class T, class Prepare>
uint64_t start_future(MethodErrors errors, Prepare&& prepare) {
  std::optional<StoredFailure> deferred;
  AsyncWork<T> work;
  try {
    work = std::forward<Prepare>(prepare)();
  } catch (...) {
    deferred = StoredFailure::current();
  }
  auto* future = new Future<T>(errors, std::move(deferred), std::move(work));
  return future->handle();
}

}  // namespace tavorin::binding
