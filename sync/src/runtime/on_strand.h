// on_strand: awaits an operation that runs on the endpoint's strand and
// finishes through a Completion, possibly much later.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "runtime/completion.h"

namespace tavorin::runtime {

// `start` receives the Completion on the strand: at once, on the calling
// thread, when the caller already runs on the strand or the strand is idle
// and may run here (no hand-off to another thread); queued on it otherwise.
// Callers pass a named lambda (not a temporary inside the co_await
// expression), which GCC 12 handles reliably.
template <class T, class Strand, class Start>
asio::awaitable<T> on_strand(const Strand& strand, Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [strand](auto handler, Start start) {
        auto done = Completion<T>::wrap(std::move(handler), strand);
        asio::dispatch(strand, [done = std::move(done), start = std::move(start)]() mutable { start(std::move(done)); });
      },
      asio::use_awaitable, std::move(start));
}

}  // namespace tavorin::runtime
