/*
 * Counts buffer memory for each connection and for the endpoint, and decides how much a writer may
 * add. Buffers report changes to their connection, which passes its own old and new totals up to
 * the endpoint. Writers ask before they write, and one that gets too little joins its connection's
 * line, which stands in the endpoint's line. Waking reserves nothing: a woken stream has to ask
 * again.
 */
#include "net/send_budget.h"

#include <algorithm>

namespace tavorin::net {
namespace {

// Stops at zero, since floor grants can take use past a bound and an unsigned difference would
// wrap to a huge room.
size_t minus(size_t a, size_t b) { return a > b ? a - b : 0; }

void raise_to(std::atomic<size_t>& peak, size_t value) {
  size_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop also ends when another thread has stored a
  // higher peak.
  while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Moves `counter` by after - before and returns its new value.
size_t shift(std::atomic<size_t>& counter, size_t before, size_t after) {
  if (after >= before) return counter.fetch_add(after - before, std::memory_order_relaxed) + (after - before);
  return counter.fetch_sub(before - after, std::memory_order_relaxed) - (before - after);
}

void count_active(std::atomic<size_t>& active, size_t before, size_t after) {
  if (before == 0 && after > 0) active.fetch_add(1, std::memory_order_relaxed);
  else if (before > 0 && after == 0) active.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

void SendBudget::changed(size_t connection_before, size_t connection_after) {
  size_t now = shift(used_, connection_before, connection_after);
  count_active(active_, connection_before, connection_after);
  if (connection_after > connection_before) {
    raise_to(peak_, now);
    raise_to(connection_peak_, connection_after);
  } else {
    // Only noted here, as this may run on any thread; wake() acts on it later.
    released_.store(true, std::memory_order_relaxed);
  }
}

void SendBudget::wait(const std::shared_ptr<ConnectionSendBudget>& connection) { waiting_.push_back(connection); }

void SendBudget::wake() {
  // The flag is cleared before the pass, so memory released during it counts for the next call.
  if (waiting_.empty() || !released_.exchange(false, std::memory_order_relaxed)) return;
  // As many chunks as are free, but at least one writer: it may be within
  // its floor or its share even when the endpoint is full.
  size_t count = std::max<size_t>(1, minus(limits_.endpoint, used()) / ByteQueue::kChunk);
  while (count > 0 && !waiting_.empty()) {
    auto connection = waiting_.front().lock();
    waiting_.pop_front();
    if (!connection) continue;
    // Cleared before the call, so a connection with streams left over can rejoin at the back.
    connection->in_line_ = false;
    count -= std::min(count, connection->wake(count));
  }
}

size_t ConnectionSendBudget::grant(size_t held, size_t need) const {
  const SendLimits& limits = endpoint_->limits();
  const size_t connection_used = used();
  // A stream holding nothing is not in active_ yet, so it is added here; without that the first
  // one would divide by zero.
  const size_t streams = active_.load(std::memory_order_relaxed) + (held == 0 ? 1 : 0);
  const size_t connections = endpoint_->active_.load(std::memory_order_relaxed) + (connection_used == 0 ? 1 : 0);
  size_t room = std::min({minus(limits.connection, connection_used), minus(limits.connection / streams, held),
                          minus(limits.endpoint, endpoint_->used()), minus(limits.endpoint / connections, connection_used)});
  // At least one chunk, or a writer holding nothing could wait for ever
  // behind a stream whose reader never reads.
  const size_t floor = std::max(limits.stream_floor, ByteQueue::kChunk);
  // With a floor of one chunk, a stream holding nothing that needs five gets three if there is
  // room for three, and one if there is none.
  size_t granted = std::min(need, std::max(minus(floor, held), room));
  return granted / ByteQueue::kChunk * ByteQueue::kChunk;
}

size_t ConnectionSendBudget::writable(const ByteQueue& queue, size_t want) const {
  size_t free = queue.free_capacity();
  if (want <= free) return want;
  // Room left in a chunk costs no budget, so only the excess is rounded up: one byte over asks for
  // one whole chunk.
  size_t chunks = (want - free + ByteQueue::kChunk - 1) / ByteQueue::kChunk;
  return std::min(want, free + grant(queue.footprint(), chunks * ByteQueue::kChunk));
}

size_t ConnectionSendBudget::writable_shared(const ByteQueue& queue, size_t want) const {
  size_t chunks = (want + ByteQueue::kChunk - 1) / ByteQueue::kChunk;
  return std::min(want, grant(queue.footprint(), chunks * ByteQueue::kChunk));
}

void ConnectionSendBudget::wait(int64_t id) {
  // A stream already in line keeps its place.
  if (std::find(waiting_.begin(), waiting_.end(), id) == waiting_.end()) waiting_.push_back(id);
  if (!in_line_) {
    in_line_ = true;
    endpoint_->wait(shared_from_this());
  }
}

size_t ConnectionSendBudget::wake(size_t count) {
  const size_t free_chunks = minus(endpoint_->limits().connection, used()) / ByteQueue::kChunk;
  // With three streams waiting, a count of five and two free chunks, two are woken and the third
  // waits on.
  const size_t n = std::min({count, waiting_.size(), std::max<size_t>(1, free_chunks)});
  std::vector<int64_t> woken(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
  if (!waiting_.empty()) {
    in_line_ = true;
    endpoint_->wait(shared_from_this());
  }
  if (wake_) wake_(woken);
  return n;
}

void ConnectionSendBudget::changed(size_t before, size_t after) {
  size_t connection_after = shift(used_, before, after);
  // Worked back from the counter's new value, not loaded separately, so changes on other threads
  // cannot mix in: growing from 2 to 5 with a new total of 13 gives 10 before.
  size_t connection_before = connection_after + before - after;
  count_active(active_, before, after);
  endpoint_->changed(connection_before, connection_after);
}

}  // namespace tavorin::net
