// Turn: the resumptions an I/O turn wakes, run at the end of the turn on the
// thread that ran it, before the turn's packets go out.
//
// While a Turn is open on a thread, Completion hands its handler to the turn
// instead of posting it. run_round() then dispatches each one to its own
// executor: where that executor may run here and now (the worker's
// io_context, an idle strand, the endpoint's own strand) the caller resumes
// inline, on this thread; elsewhere it is queued there as before. A caller
// resumed this way that starts another operation on the same strand runs it
// inline too, so what it writes joins the turn's packets.
//
// Turns nest (a turn's handler may enter another endpoint's turn): the
// innermost open one collects. What is left when a turn closes is deferred to
// its executors as ordinary work. One thread only; never shared.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace tavorin::runtime {

class Turn {
 public:
  // Each resumption dispatches a handler to its executor; `later` defers it
  // there instead (when the turn closes with it still waiting).
  struct Resumption {
    std::function<void()> now;
    std::function<void()> later;
  };

  Turn() : outer_(current_) { current_ = this; }
  ~Turn() {
    current_ = outer_;
    for (auto& r : waiting_) r.later();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // The innermost turn open on this thread, or null.
  static Turn* current() { return current_; }

  void add(Resumption r) { waiting_.push_back(std::move(r)); }

  // Runs what was collected so far; what those handlers wake waits for the
  // next round. False when there was nothing to run.
  bool run_round() {
    if (waiting_.empty()) return false;
    auto round = std::exchange(waiting_, {});
    for (auto& r : round) r.now();
    return true;
  }

 private:
  static inline thread_local Turn* current_ = nullptr;
  Turn* outer_;
  std::vector<Resumption> waiting_;
};

}  // namespace tavorin::runtime
