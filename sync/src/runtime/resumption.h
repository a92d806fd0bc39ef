// Resumption: a completion handler bound for its own executor, together with
// the work it holds there. Handing it over from another thread posts the
// handler and only then lets the work go, so the executor's io_context
// cannot run out of work (and be destroyed by its owner) while that thread is
// still inside the post.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <utility>

namespace tavorin::runtime {

template <class Handler, class Fallback>
class Resumption {
 public:
  Resumption(Handler handler, const Fallback& fallback)
      : handler_(std::move(handler)), work_(asio::get_associated_executor(handler_, fallback)) {}

  // Once only.
  void resume() {
    asio::post(work_.get_executor(), std::move(handler_));
    work_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler, Fallback>> work_;
};

}  // namespace tavorin::runtime
