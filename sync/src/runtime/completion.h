// Completion<T>: a waiting caller of an asynchronous operation, type-erased so
// that the endpoint can keep it in a list until the result is known.
//
// Created on any thread from an Asio completion handler; completed, cancelled
// and inspected only on the endpoint's strand. The handler runs on its own
// associated executor (a coroutine resumes where it was). A cancellation
// request from the caller (a timeout race, for instance) reaches the strand and
// runs the operation's cancel action there. Completed inside an I/O turn
// (runtime/turn.h), the handler runs at the turn's end on the same thread
// where its executor allows; otherwise it is deferred to that executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "runtime/turn.h"

namespace tavorin::runtime {

template <class T>
class Completion {
 public:
  virtual ~Completion() = default;

  bool pending() const { return pending_; }

  // Delivers the result; later calls are ignored.
  void complete(T value) {
    if (!pending_) return;
    pending_ = false;
    on_cancel_ = nullptr;
    deliver(std::move(value));
  }

  // What to do on the strand if the caller cancels while this is pending.
  void on_cancel(std::function<void()> action) { on_cancel_ = std::move(action); }

  void cancel_requested() {
    if (pending_ && on_cancel_) {
      auto action = std::move(on_cancel_);
      action();
    }
  }

  // Wraps `handler`; if it has a cancellation slot, cancellation is posted to
  // `strand` and runs the action given to on_cancel.
  template <class Handler, class Strand>
  static std::shared_ptr<Completion> wrap(Handler&& handler, const Strand& strand);

 protected:
  virtual void deliver(T value) = 0;

 private:
  bool pending_ = true;
  std::function<void()> on_cancel_;
};

namespace detail {

template <class T, class Handler>
class CompletionImpl final : public Completion<T> {
 public:
  template <class H, class Ex>
  CompletionImpl(H&& h, const Ex& fallback)
      : handler_(std::forward<H>(h)), work_(asio::get_associated_executor(handler_, fallback)) {}

 private:
  using Work = asio::executor_work_guard<asio::associated_executor_t<Handler, asio::any_io_executor>>;
  struct Pending {
    Pending(Handler h, T v, Work w) : handler(std::move(h)), value(std::move(v)), work(std::move(w)) {}
    Handler handler;
    T value;
    Work work;
  };

  // Inside an I/O turn the handler waits for the turn's end and then runs on
  // this thread if its executor allows; otherwise it is deferred, which keeps
  // it on this thread too when its executor runs here.
  void deliver(T value) override {
    if (Turn* turn = Turn::current()) {
      auto pending = std::make_shared<Pending>(std::move(handler_), std::move(value), std::move(work_));
      auto run = [pending] { std::move(pending->handler)(std::move(pending->value)); };
      turn->add({[pending, run] {
                   asio::dispatch(pending->work.get_executor(), run);
                   pending->work.reset();
                 },
                 [pending, run] {
                   asio::defer(pending->work.get_executor(), run);
                   pending->work.reset();
                 }});
      return;
    }
    auto executor = work_.get_executor();
    asio::defer(executor, [h = std::move(handler_), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
    work_.reset();
  }

  Handler handler_;
  Work work_;
};

}  // namespace detail

template <class T>
template <class Handler, class Strand>
std::shared_ptr<Completion<T>> Completion<T>::wrap(Handler&& handler, const Strand& strand) {
  using H = std::decay_t<Handler>;
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto done = std::make_shared<detail::CompletionImpl<T, H>>(std::forward<Handler>(handler),
                                                             asio::any_io_executor(strand));
  std::shared_ptr<Completion<T>> base = done;
  if (slot.is_connected()) {
    std::weak_ptr<Completion<T>> weak = base;
    slot.assign([weak, strand](asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none)
        return;
      asio::post(strand, [weak] {
        if (auto op = weak.lock()) op->cancel_requested();
      });
    });
  }
  return base;
}

}  // namespace tavorin::runtime
