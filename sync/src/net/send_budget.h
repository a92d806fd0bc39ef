// SendBudget and ConnectionSendBudget: the memory that streams' send buffers
// hold, bounded per endpoint and per connection (SendLimits) rather than per
// stream.
//
// A stream may grow its buffer by whole chunks when
//   - it holds less than the floor (always, so no writer is ever shut out), or
//   - its connection and the endpoint stay within their bounds, the stream
//     within its fair share of the connection (the bound over the streams
//     holding or waiting for memory) and the connection within its fair
//     share of the endpoint (the bound over the connections doing so).
// The fair shares keep a stream that already holds much (one whose reader
// stopped reading, say) from taking what ACKs give back while others wait.
// Writers that get less than they asked for wait in line, the connections at
// the endpoint and the streams in each connection, and are woken first come
// first served when memory comes back.
//
// The counters may be changed from any thread (a buffer's last owner may go
// anywhere); the waiting lines and wake() belong to the endpoint's strand.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "net/endpoint_config.h"
#include "net/quic/byte_queue.h"

namespace tavorin::net {

class ConnectionSendBudget;

class SendBudget {
 public:
  explicit SendBudget(const SendLimits& limits) : limits_(limits) {}

  const SendLimits& limits() const { return limits_; }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t peak() const { return peak_.load(std::memory_order_relaxed); }
  // The most any one connection held at once.
  size_t connection_peak() const { return connection_peak_.load(std::memory_order_relaxed); }
  // Wakes waiting writers if memory came back since the last call.
  void wake();

 private:
  friend class ConnectionSendBudget;
  void changed(size_t connection_before, size_t connection_after);
  void wait(const std::shared_ptr<ConnectionSendBudget>& connection);

  const SendLimits limits_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> peak_{0};
  std::atomic<size_t> connection_peak_{0};
  std::atomic<size_t> active_{0};  // connections holding memory
  std::atomic<bool> released_{false};
  std::deque<std::weak_ptr<ConnectionSendBudget>> waiting_;
};

// One connection's share; its streams' send buffers report to it.
class ConnectionSendBudget final : public ChunkAccount, public std::enable_shared_from_this<ConnectionSendBudget> {
 public:
  // Told which waiting streams may try again.
  using Wake = std::function<void(const std::vector<int64_t>& streams)>;

  explicit ConnectionSendBudget(std::shared_ptr<SendBudget> endpoint) : endpoint_(std::move(endpoint)) {}

  SendBudget& endpoint() { return *endpoint_; }
  void set_wake(Wake wake) { wake_ = std::move(wake); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  // How many of `want` more bytes `queue` may take now.
  size_t writable(const ByteQueue& queue, size_t want) const;
  // The same for bytes held in place (ByteQueue::append_shared), which no
  // free room in a chunk can take.
  size_t writable_shared(const ByteQueue& queue, size_t want) const;
  // Stream `id` got less than it wanted: it waits in line.
  void wait(int64_t id);

  void changed(size_t before, size_t after) override;

 private:
  friend class SendBudget;
  // Bytes (whole chunks) a stream holding `held` may add, of `need`.
  size_t grant(size_t held, size_t need) const;
  // Wakes up to `count` waiting streams; returns how many it woke.
  size_t wake(size_t count);

  std::shared_ptr<SendBudget> endpoint_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> active_{0};  // streams holding memory
  std::deque<int64_t> waiting_;
  bool in_line_ = false;  // in the endpoint's waiting line
  Wake wake_;
};

}  // namespace tavorin::net
