/*
 * Runs a small peer for tests on its own threads: it accepts connections, and each stream that
 * opens with the right greeting is served in the mode set at that time. One coroutine accepts
 * connections, one per connection accepts streams, and one per stream does the reading and
 * writing. They record what they see in shared stats under a mutex, and wait_until lets a test
 * sleep until those stats satisfy it. The constructor binds the endpoint before any thread starts;
 * the destructor closes it while the threads still run, then stops and joins them.
 */
#include "sample/sample_service.h"

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <span>
#include <stdexcept>
#include <thread>

namespace tavorin::sample {

namespace {

constexpr std::string_view kAlpn = "DUMBPIPEV0";
constexpr std::string_view kHello = "hello";
// One MiB, both for the received bytes kept in the stats and for the longest input that
// reply_at_end answers.
constexpr size_t kKeepReceived = 1 << 20;

}  // namespace

// libsodium should be initialised first; the constructor does that before it calls this.
net::SecretKey random_secret_key() {
  net::SecretKey key;
  randombytes_buf(key.data(), key.size());
  return key;
}

// The threads and coroutines use a bare pointer to this object, so it has to stay alive until the
// threads are joined.
struct SampleService::State : std::enable_shared_from_this<SampleService::State> {
  // Hint 1 as in the node's runtime: with more than one thread, a thread
  // that takes ready I/O runs what it wakes itself rather than waking another.
  asio::io_context io{1};
  // Keeps io.run() from returning while there is nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<net::Endpoint> endpoint;
  net::EndpointId id;
  uint16_t port = 0;

  // Guards stats, behaviour and send_bytes.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  SampleServiceStats stats;
  Behaviour behaviour = Behaviour::Echo;
  uint64_t send_bytes = 0;

  // Changes the stats under the lock and wakes the waiters after releasing it, so they do not wake
  // only to block on the mutex. `change` must not take the mutex again.
  template <class F>
  void update(F&& change) {
    {
      std::lock_guard lock(mutex);
      change(stats);
    }
    changed.notify_all();
  }

  void received(std::span<const uint8_t> bytes) {
    update([&](SampleServiceStats& s) {
      s.bytes_received += bytes.size();
      // Keeps only what still fits, while bytes_received counts everything. With 1,048,570 bytes
      // kept, a piece of 100 adds its first 6. The inner min stops the subtraction from wrapping.
      size_t keep = std::min(bytes.size(), kKeepReceived - std::min(kKeepReceived, s.received.size()));
      s.received.append(reinterpret_cast<const char*>(bytes.data()), keep);
    });
  }

  asio::awaitable<void> accept_connections() {
    for (;;) {
      auto connection = co_await endpoint->accept();
      // A failed accept, as when the endpoint is closed, ends the loop.
      if (!connection.ok()) co_return;
      update([&](SampleServiceStats& s) {
        s.connections++;
        s.remote_ids.push_back(connection->remote_id());
      });
      asio::co_spawn(io, accept_streams(*connection), asio::detached);
    }
  }

  // The connection is taken by value so that the coroutine's frame owns it after
  // accept_connections has moved on.
  asio::awaitable<void> accept_streams(net::Connection connection) {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream.ok()) co_return;
      update([](SampleServiceStats& s) { s.streams++; });
      asio::co_spawn(io, serve(std::move(stream).value()), asio::detached);
    }
  }

  asio::awaitable<void> serve(net::BiStream stream) {
    Behaviour mode;
    uint64_t to_send;
    {
      // Mode and size are copied together before the first read, so a later set_behaviour affects
      // only streams that start after it.
      std::lock_guard lock(mutex);
      mode = behaviour;
      to_send = send_bytes;
    }
    std::array<uint8_t, 5> greeting{};
    auto read = co_await stream.recv.read_exact(greeting);
    // A stream that ends or fails before five bytes counts as a bad greeting too. The greeting is
    // not part of bytes_received, because it does not pass through received().
    if (!read.ok() || std::string_view(reinterpret_cast<const char*>(greeting.data()), 5) != kHello) {
      update([](SampleServiceStats& s) { s.bad_greetings++; });
      (void)co_await stream.send.reset(1);
      co_return;
    }
    update([](SampleServiceStats& s) { s.greetings++; });
    // The handlers borrow the stream by reference; that works because they are awaited here, while
    // this frame still holds it.
    switch (mode) {
      case Behaviour::Echo: co_await echo(stream); break;
      case Behaviour::Send: co_await send(stream, to_send); break;
      case Behaviour::ReplyAtEnd: co_await reply_at_end(stream); break;
      case Behaviour::FinishFirst: co_await finish_first(stream); break;
    }
  }

  // Reads until the end, handing every piece to `each`; true if it ended.
  template <class Each>
  asio::awaitable<bool> read_all(net::RecvStream& recv, Each each) {
    // The buffer is reused for each read, so a piece is valid only until `each` completes; whoever
    // needs it longer must copy it.
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
      auto n = co_await recv.read_some(buffer);
      if (!n.ok()) co_return false;
      if (*n == 0) break;
      auto piece = std::span<const uint8_t>(buffer.data(), *n);
      // Counted before `each` sees it, so a piece that `each` turns down is still in the stats.
      received(piece);
      if (!co_await each(piece)) co_return false;
    }
    update([](SampleServiceStats& s) { s.ended_streams++; });
    co_return true;
  }

  asio::awaitable<void> echo(net::BiStream& stream) {
    // The next read waits for this write, so a peer that does not read its echo also slows down
    // the reading here.
    auto write_back = [&stream](std::span<const uint8_t> piece) -> asio::awaitable<bool> {
      co_return (co_await stream.send.write_all(piece)).ok();
    };
    if (co_await read_all(stream.recv, write_back)) (void)co_await stream.send.finish();
  }

  asio::awaitable<void> send(net::BiStream& stream, uint64_t count) {
    // One pattern, sent as often as it fits from where it is (the stream
    // holds it without a copy); the remainder is copied.
    auto pattern = std::make_shared<std::vector<uint8_t>>(256 * 1024);
    // The byte at position i is (i * 131 + 7) mod 256: 7, 138, 13 and so on. It repeats every 256
    // bytes and the chunk is a multiple of that, so the formula holds across chunk borders and a
    // receiver can check any position.
    for (size_t i = 0; i < pattern->size(); ++i) (*pattern)[i] = static_cast<uint8_t>(i * 131 + 7);
    std::shared_ptr<const std::vector<uint8_t>> chunk = std::move(pattern);
    // For a count of 600,000 this sends two chunks of 262,144 and leaves 75,712 for the write
    // below. A count of zero sends nothing and just finishes the stream.
    for (; count >= chunk->size(); count -= chunk->size()) {
      if (!(co_await stream.send.write_shared(chunk)).ok()) co_return;
    }
    if (count > 0 && !(co_await stream.send.write_all(std::span(chunk->data(), static_cast<size_t>(count)))).ok()) {
      co_return;
    }
    (void)co_await stream.send.finish();
    // The peer's side is still read to its end, so its bytes and the ended stream are counted.
    co_await read_all(stream.recv, discard);
  }

  asio::awaitable<void> reply_at_end(net::BiStream& stream) {
    std::vector<uint8_t> all;
    auto keep = [&all](std::span<const uint8_t> piece) -> asio::awaitable<bool> {
      all.insert(all.end(), piece.begin(), piece.end());
      // Exactly one MiB is still answered. One byte more stops the reading, with no reply and no
      // ended stream counted.
      co_return all.size() <= kKeepReceived;
    };
    if (!co_await read_all(stream.recv, keep)) co_return;
    if ((co_await stream.send.write_all(all)).ok()) (void)co_await stream.send.finish();
  }

  asio::awaitable<void> finish_first(net::BiStream& stream) {
    static constexpr std::string_view kBye = "bye\n";
    auto bye = std::span(reinterpret_cast<const uint8_t*>(kBye.data()), kBye.size());
    if (!(co_await stream.send.write_all(bye)).ok()) co_return;
    (void)co_await stream.send.finish();
    co_await read_all(stream.recv, discard);
  }

  static asio::awaitable<bool> discard(std::span<const uint8_t>) { co_return true; }
};

SampleService::SampleService(std::optional<net::SecretKey> secret, int threads)
    : state_(std::make_shared<State>()) {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  auto endpoint = net::Endpoint::bind(state_->io.get_executor(), secret ? *secret : random_secret_key(),
                                      {std::string(kAlpn)});
  if (!endpoint.ok()) throw std::runtime_error("test service: " + endpoint.error().message());
  state_->endpoint = std::move(endpoint).value();
  // Id and port are stored before the threads start and not changed afterwards, so they can be
  // read without the lock.
  state_->id = state_->endpoint->id();
  state_->port = state_->endpoint->port();
  for (int i = 0; i < threads; ++i) state_->threads.emplace_back([state = state_.get()] { state->io.run(); });
  asio::co_spawn(state_->io, state_->accept_connections(), asio::detached);
}

SampleService::~SampleService() {
  // Close and drop the endpoint while the threads still run its handlers,
  // then let what is left drain before stopping.
  auto closing = asio::co_spawn(state_->io, state_->endpoint->close(), asio::use_future);
  // The wait is bounded so that a close that hangs cannot hold up the destructor for ever.
  closing.wait_for(std::chrono::seconds(5));
  state_->endpoint.reset();
  state_->work.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  state_->io.stop();
  // The threads use the state through a bare pointer, so they must end before it is released.
  for (auto& thread : state_->threads) thread.join();
}

const net::EndpointId& SampleService::id() const { return state_->id; }

net::PeerAddress SampleService::loopback_address() const {
  return net::PeerAddress(id(), {net::IpAddr(asio::ip::make_address("127.0.0.1"), state_->port)});
}

net::PeerAddress SampleService::address() const { return state_->endpoint->address(); }

void SampleService::set_behaviour(Behaviour behaviour, uint64_t send_bytes) {
  std::lock_guard lock(state_->mutex);
  state_->behaviour = behaviour;
  state_->send_bytes = send_bytes;
}

// Returns a copy made under the lock, so the caller sees one consistent moment.
SampleServiceStats SampleService::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

// Returns true at once if the condition already holds, and otherwise its result when the limit
// runs out. `done` runs with the mutex held, so it must use its argument and not call stats() or
// set_behaviour(), which would deadlock.
bool SampleService::wait_until(const std::function<bool(const SampleServiceStats&)>& done,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->stats); });
}

}  // namespace tavorin::sample
