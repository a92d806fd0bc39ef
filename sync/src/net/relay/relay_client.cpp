#include "net/relay/relay_client.h"

#include "net/relay/relay_frame_reader.h"
#include "net/relay/relay_tls.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tavorin::net {

using namespace asio::experimental::awaitable_operators;
using relay::FrameType;
using relay::RelayChannel;

namespace {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

std::shared_ptr<RelayClient> RelayClient::start(asio::any_io_executor executor, const SecretKey& secret,
                                                std::vector<std::string> urls, RelayClientHandlers handlers,
                                                std::string ca_file, Dialer dialer) {
  Options options;
  options.ca_file = std::move(ca_file);
  options.dialer = std::move(dialer);
  return start(executor, secret, std::move(urls), std::move(handlers), std::move(options));
}

std::shared_ptr<RelayClient> RelayClient::start(asio::any_io_executor executor, const SecretKey& secret,
                                                std::vector<std::string> urls, RelayClientHandlers handlers,
                                                Options options) {
  return start(asio::make_strand(executor), secret, std::move(urls), std::move(handlers), std::move(options));
}

std::shared_ptr<RelayClient> RelayClient::start(asio::strand<asio::any_io_executor> strand, const SecretKey& secret,
                                                std::vector<std::string> urls, RelayClientHandlers handlers,
                                                Options options) {
  std::shared_ptr<RelayClient> client(
      new RelayClient(std::move(strand), secret, std::move(urls), std::move(handlers), std::move(options), false));
  client->spawn(client->run());
  return client;
}

std::shared_ptr<RelayClient> RelayClient::visit(asio::any_io_executor executor, const SecretKey& secret,
                                                std::string url, RelayClientHandlers handlers, Options options) {
  std::shared_ptr<RelayClient> client(new RelayClient(asio::make_strand(executor), secret, {std::move(url)},
                                                      std::move(handlers), std::move(options), true));
  client->opening_ = true;
  client->spawn(client->run_visit());
  return client;
}

RelayClient::RelayClient(asio::strand<asio::any_io_executor> strand, const SecretKey& secret,
                         std::vector<std::string> urls, RelayClientHandlers handlers, Options options, bool visitor)
    : strand_(std::move(strand)),
      secret_(secret),
      id_(EndpointId::of_secret(secret)),
      urls_(std::move(urls)),
      handlers_(std::move(handlers)),
      options_(std::move(options)),
      visitor_(visitor),
      choice_(urls_.size(), options_.move_home_after),
      wake_(strand_),
      progress_(strand_),
      closing_(strand_, std::chrono::steady_clock::time_point::max()) {}

RelayClient::~RelayClient() { std::fill(secret_.begin(), secret_.end(), 0); }

void RelayClient::send(const EndpointId& to, std::span<const uint8_t> datagram) {
  if (datagram.size() > relay::kMaxDatagram) return;
  if (!datagram.empty()) return send_run(to, datagram, datagram.size());
  const bool batched = in_batch();
  bool waiting;
  {
    std::lock_guard lock(mutex_);
    if (!connected_ && !opening_) return;
    const auto frame = relay::datagram_frame(FrameType::Send, to.bytes(), datagram);
    outgoing_.insert(outgoing_.end(), frame.begin(), frame.end());
    queued_bytes_ += frame.size();
    waiting = !batched && std::exchange(writer_waiting_, false);
  }
  if (batched) batch_sent_ = true;
  wake_writer(waiting);
}

// Read from any thread: batching_ only while on the strand that sets it.
bool RelayClient::in_batch() const { return strand_.running_in_this_thread() && batching_; }

void RelayClient::send_run(const EndpointId& to, std::span<const uint8_t> data, size_t segment) {
  if (segment == 0 || segment > relay::kMaxDatagram) return;
  const bool batched = in_batch();
  bool waiting;
  {
    std::lock_guard lock(mutex_);
    if ((!connected_ && !opening_) || queued_bytes_ + data.size() > kMaxQueuedBytes) return;
    const size_t before = outgoing_.size();
    relay::append_datagram_frames(outgoing_, FrameType::Send, to.bytes(), data, segment);
    queued_bytes_ += outgoing_.size() - before;
    waiting = !batched && std::exchange(writer_waiting_, false);
  }
  if (batched) batch_sent_ = true;
  wake_writer(waiting);
}

// The writer waits, so nothing is being written: the batch may go to the
// socket from here (the writer cannot run meanwhile, being on this strand).
// Control frames and a record due go through the writer, first.
void RelayClient::finish_batch() {
  batching_ = false;
  if (!std::exchange(batch_sent_, false)) return;
  relay::RelayChannel* channel = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!writer_waiting_) return;  // writing: the writer finds the frames itself
    if (connected_ && channel_ && control_.empty() && (!record_ || record_sent_)) {
      channel = channel_;
      batch_.swap(outgoing_);
      queued_bytes_ -= batch_.size();
    }
  }
  const size_t written = channel ? channel->write_now(batch_) : 0;
  bool waiting;
  {
    std::lock_guard lock(mutex_);
    if (written < batch_.size()) {
      queued_bytes_ += batch_.size() - written;
      // Ahead of what other threads queued meanwhile.
      if (written == 0 && outgoing_.empty()) outgoing_.swap(batch_);
      else outgoing_.insert(outgoing_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(written), batch_.end());
    }
    const bool more = !outgoing_.empty() || !control_.empty() || (record_ && !record_sent_);
    waiting = more && std::exchange(writer_waiting_, false);
  }
  batch_.clear();
  // A burst's buffer is not kept for a quiet link.
  if (batch_.capacity() > kKeptQueueBytes) batch_ = {};
  wake_writer(waiting);
}

void RelayClient::publish(std::string record_text) {
  bool now;
  {
    std::lock_guard lock(mutex_);
    record_ = std::move(record_text);
    record_sent_ = false;
    now = connected_;
  }
  if (now) asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
}

std::optional<std::string> RelayClient::home() const {
  std::lock_guard lock(mutex_);
  return home_;
}

void RelayClient::close(std::function<void()> stopped) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = !std::exchange(closed_, true);
  }
  asio::post(strand_, [self = shared_from_this(), first, stopped = std::move(stopped)]() mutable {
    if (first) {
      if (self->channel_) self->channel_->close();
      self->wake_.cancel();
      self->progress_.cancel();
      // A time long past: waits under way end now, later ones at once.
      self->closing_.expires_at(std::chrono::steady_clock::time_point());
    }
    if (!stopped) return;
    if (self->tasks_ == 0) return stopped();
    self->on_stopped_.push_back(std::move(stopped));
  });
}

void RelayClient::spawn(asio::awaitable<void> task) {
  ++tasks_;
  asio::co_spawn(strand_, std::move(task),
                 asio::bind_executor(strand_, [self = shared_from_this()](std::exception_ptr) { self->task_ended(); }));
}

void RelayClient::task_ended() {
  if (--tasks_ > 0) return;
  for (auto& stopped : std::exchange(on_stopped_, {})) stopped();
}

void RelayClient::enqueue_control(std::vector<uint8_t> frame) {
  bool waiting;
  {
    std::lock_guard lock(mutex_);
    queued_bytes_ += frame.size();
    control_.push_back(std::move(frame));
    waiting = std::exchange(writer_waiting_, false);
  }
  wake_writer(waiting);
}

// Only a waiting writer needs waking; a busy one finds the frames itself.
// From the strand (the endpoint's flush) at once, else through it.
void RelayClient::wake_writer(bool waiting) {
  if (!waiting) return;
  if (strand_.running_in_this_thread()) wake_.cancel();
  else asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
}

void RelayClient::clear_queue() {
  control_.clear();
  outgoing_.clear();
  queued_bytes_ = 0;
}

// A Pong counts against the queue's bound like any frame: a relay that pings
// without reading cannot grow it.
void RelayClient::answer_ping(std::span<const uint8_t> payload) {
  if (payload.size() > relay::kMaxPingPayload) return;
  {
    std::lock_guard lock(mutex_);
    if (queued_bytes_ + relay::kHeaderSize + payload.size() > kMaxQueuedBytes) return;
  }
  enqueue_control(relay::encode_frame(FrameType::Pong, payload));
}

void RelayClient::set_home(std::optional<std::string> home) {
  {
    std::lock_guard lock(mutex_);
    connected_ = home.has_value();
    home_ = home;
    if (!connected_) {
      opening_ = false;
      clear_queue();
    }
    record_sent_ = false;
  }
  if (handlers_.on_home) handlers_.on_home(home);
}

bool RelayClient::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

asio::awaitable<void> RelayClient::run() {
  auto backoff = std::chrono::steady_clock::duration(kFirstBackoff);
  while (!is_closed()) {
    bool served = false;
    if (choice_.measuring()) {
      if (auto first = co_await measure_all()) {
        choice_.settled(first->first);
        co_await serve(std::move(first->second), urls_[first->first]);
        served = true;
      }
    } else {
      for (size_t index : choice_.to_try(std::chrono::steady_clock::now())) {
        if (is_closed()) break;
        auto channel = co_await login(urls_[index]);
        if (!channel) continue;
        choice_.settled(index);
        co_await serve(std::move(*channel), urls_[index]);
        served = true;
        break;
      }
    }
    if (is_closed()) break;
    // The home is gone (or was never reached) as of now.
    if (choice_.home()) choice_.lost(std::chrono::steady_clock::now());
    backoff = served ? std::chrono::steady_clock::duration(kFirstBackoff) : backoff;
    if (!co_await pause(backoff)) break;
    if (!served) backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kMaxBackoff);
  }
}

asio::awaitable<void> RelayClient::run_visit() {
  auto channel = co_await login(urls_.front());
  if (!channel) {
    {
      std::lock_guard lock(mutex_);
      opening_ = false;
      clear_queue();
    }
    if (handlers_.on_failed) handlers_.on_failed(channel.error().message());
    co_return;
  }
  co_await serve(std::move(*channel), urls_.front());
}

asio::awaitable<void> RelayClient::serve(Channel channel, const std::string& url) {
  channel_ = channel.get();
  const bool open = !is_closed();
  if (open) {
    set_home(url);
    co_await session(*channel, url);
  }
  channel->close();
  channel_ = nullptr;
  if (open) set_home(std::nullopt);
}

asio::awaitable<Result<RelayClient::Channel>> RelayClient::login(const std::string& url) {
  auto channel = co_await dial(url);
  if (!channel) co_return channel.error();
  channel_ = channel->get();
  auto auth = co_await (authenticate(**channel, url) || pause(kDialLimit));
  channel_ = nullptr;
  if (auth.index() != 0 || !std::get<0>(auth) || is_closed()) {
    (*channel)->close();
    if (auth.index() != 0) co_return Error("the relay did not let us in within " + std::to_string(kDialLimit.count()) + " s");
    if (!std::get<0>(auth)) co_return std::get<0>(auth).error();
    co_return Error("closed");
  }
  co_return std::move(*channel);
}

// Shared by the logins of one round and the round itself, all on the strand.
struct RelayClient::Measuring {
  size_t running = 0;
  std::optional<std::pair<size_t, Channel>> first;
  bool taken = false;  // the round has its home: later channels are closed
};

asio::awaitable<std::optional<std::pair<size_t, RelayClient::Channel>>> RelayClient::measure_all() {
  auto round = std::make_shared<Measuring>();
  round->running = urls_.size();
  for (size_t i = 0; i < urls_.size(); ++i)
    spawn(measure(shared_from_this(), round, i));
  while (round->running > 0 && !round->first && !is_closed()) {
    progress_.expires_at(asio::steady_timer::time_point::max());
    co_await progress_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  round->taken = true;
  auto first = std::move(round->first);
  round->first.reset();
  if (first && is_closed()) {
    first->second->close();
    co_return std::nullopt;
  }
  co_return first;
}

// Each login of the round is timed to the end, so that the ranking knows
// every relay that answered, not only the quickest.
asio::awaitable<void> RelayClient::measure(std::shared_ptr<RelayClient> self, std::shared_ptr<Measuring> round,
                                           size_t index) {
  const auto began = std::chrono::steady_clock::now();
  // Several logins run at once: channel_ stays with the winner's serve().
  auto channel = co_await self->dial(self->urls_[index]);
  Result<void> auth = channel ? Result<void>() : Result<void>(channel.error());
  if (channel) {
    auto raced = co_await (self->authenticate(**channel, self->urls_[index]) || self->pause(kDialLimit));
    auth = raced.index() == 0 ? std::get<0>(std::move(raced)) : Result<void>(Error("too slow"));
  }
  const bool accepted = channel && auth;
  self->choice_.measured(index, accepted ? std::optional(std::chrono::steady_clock::now() - began) : std::nullopt);
  if (accepted && !round->first && !round->taken) round->first.emplace(index, std::move(*channel));
  else if (channel) (*channel)->close();
  --round->running;
  self->progress_.cancel();
}

asio::awaitable<Result<RelayClient::Channel>> RelayClient::dial(const std::string& url) {
  if (options_.dialer) co_return co_await options_.dialer(url);
  auto parts = parse_relay_url(url);
  if (!parts) co_return parts.error();
  auto results = co_await resolve(parts->host, parts->port);
  if (!results) co_return results.error();
  // Plain TCP carries device keys' proofs in the clear: loopback only.
  if (!parts->tls)
    for (const auto& entry : *results)
      if (!entry.endpoint().address().is_loopback()) co_return Error("plain TCP to a relay is only for loopback");
  asio::ip::tcp::socket socket(strand_);
  auto connected = co_await (asio::async_connect(socket, *results, asio::experimental::as_tuple(asio::use_awaitable)) ||
                             pause(kDialLimit));
  if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) co_return Error("the relay did not answer");
  if (!parts->tls) co_return relay::tcp_channel(std::move(socket));
  auto secured = co_await (relay::tls_connect(std::move(socket), parts->host, options_.ca_file) || pause(kDialLimit));
  if (secured.index() != 0) co_return Error("the relay's TLS handshake took too long");
  co_return std::move(std::get<0>(secured));
}

// The system's look-up cannot be interrupted (it may wait seconds for a name
// server that does not answer), so it runs apart and leaves its answer in a
// state it shares; a closing client stops waiting for it at once instead of
// holding its owner's close.
asio::awaitable<Result<asio::ip::tcp::resolver::results_type>> RelayClient::resolve(const std::string& host,
                                                                                     const std::string& port) {
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor)
        : resolver(executor), answered(executor, std::chrono::steady_clock::time_point::max()) {}
    asio::ip::tcp::resolver resolver;
    asio::steady_timer answered;  // expires with the answer
    std::optional<std::pair<std::error_code, asio::ip::tcp::resolver::results_type>> answer;
  };
  auto lookup = std::make_shared<Lookup>(strand_);
  lookup->resolver.async_resolve(
      host, port,
      asio::bind_executor(strand_, [lookup](std::error_code failed, asio::ip::tcp::resolver::results_type found) {
        lookup->answer.emplace(failed, std::move(found));
        lookup->answered.expires_at(std::chrono::steady_clock::time_point());
      }));
  if (!lookup->answer)
    (void)co_await (lookup->answered.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) || until_closed());
  if (!lookup->answer) co_return Error("closed");
  // The resolver's failure is told by its value only: its category's text
  // has crashed here in sanitizer builds after a failed look-up.
  if (auto failed = lookup->answer->first)
    co_return Error("could not resolve the relay " + host + " (error " + std::to_string(failed.value()) + ")");
  co_return std::move(lookup->answer->second);
}

asio::awaitable<bool> RelayClient::pause(std::chrono::steady_clock::duration duration) {
  auto raced = co_await (sleep_for(duration) || until_closed());
  co_return raced.index() == 0;
}

asio::awaitable<void> RelayClient::until_closed() {
  co_await closing_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<void>> RelayClient::authenticate(RelayChannel& channel, const std::string& url) {
  auto canonical = canonical_relay_url(url);
  if (!canonical) co_return canonical.error();
  auto frame = co_await relay::read_frame(channel);
  if (!frame) co_return frame.error();
  if (frame->type != FrameType::Challenge) co_return Error("a relay that did not challenge us");
  auto challenge = relay::parse_challenge(frame->payload);
  if (!challenge) co_return challenge.error();
  // The proof names the relay we dialled: no other relay can use it.
  auto answer = relay::auth_frame(secret_, challenge->challenge, *canonical, visitor_);
  if (auto ec = co_await channel.write_all(answer)) co_return Error(ec.message());
  auto verdict = co_await relay::read_frame(channel);
  if (!verdict) co_return verdict.error();
  if (verdict->type == FrameType::Refused)
    co_return Error("refused by the relay: " + std::string(verdict->payload.begin(), verdict->payload.end()));
  if (verdict->type != FrameType::AuthOk) co_return Error("a relay that neither accepted nor refused us");
  co_return Result<void>();
}

asio::awaitable<void> RelayClient::session(RelayChannel& channel, const std::string&) {
  last_heard_ = std::chrono::steady_clock::now();
  co_await (read_loop(channel) || write_loop(channel) || watchdog(channel));
  // Its writer is gone with it (finish_batch writes only for a waiting one).
  std::lock_guard lock(mutex_);
  writer_waiting_ = false;
}

// Every frame that has come is handled before the next wait, and the
// endpoint hears of the read's datagrams as one batch.
asio::awaitable<void> RelayClient::read_loop(RelayChannel& channel) {
  // Frames of types this build does not know are skipped: a newer relay may
  // send them.
  relay::FrameReader reader(channel, true);
  relay::FrameView frame;
  while (true) {
    if (co_await reader.fill()) co_return;
    last_heard_ = std::chrono::steady_clock::now();
    bool datagrams = false, good = true;
    for (size_t round = 0; good && round < kReadRounds; ++round) {
      while (good) {
        const auto next = reader.next(frame);
        if (next == relay::FrameReader::Next::NeedMore) break;
        good = next == relay::FrameReader::Next::Frame;
        if (good && frame.type == FrameType::Receive) datagrams = true;
        if (good) good = take_frame(frame);
      }
      // What came while these were handled joins them: fewer, larger turns
      // of the endpoint (and fewer acknowledgements).
      if (!good || (round + 1 < kReadRounds && !reader.fill_now())) break;
    }
    // Told even when a bad frame ends the connection: the datagrams before
    // it were delivered, and their read is over.
    if (datagrams && handlers_.after_datagrams) handlers_.after_datagrams();
    if (!good) co_return;
  }
}

// False for a frame that does not belong on an authenticated connection.
bool RelayClient::take_frame(const relay::FrameView& frame) {
  switch (frame.type) {
    case FrameType::Receive: {
      auto datagram = relay::parse_datagram(frame.payload());
      if (datagram && handlers_.on_datagram) handlers_.on_datagram(datagram->peer, datagram->datagram);
      return true;
    }
    case FrameType::Ping:
      answer_ping(frame.payload());
      return true;
    case FrameType::Pong:
      return true;
    case FrameType::Observed: {
      // A malformed one tells us nothing; the relay is still our relay.
      auto seen = relay::parse_observed(frame.payload());
      if (seen && handlers_.on_observed) handlers_.on_observed(*seen);
      return true;
    }
    case FrameType::ProbeAt: {
      auto at = relay::parse_probe_at(frame.payload());
      if (at && handlers_.on_probe_at) handlers_.on_probe_at(*at);
      return true;
    }
    default:
      return !relay::known_frame_type(frame.type);  // nothing else known belongs here
  }
}

// Control frames and the record first, then every datagram queued, in one
// gather write; the datagrams' buffer trades places with the queue's, so
// that both keep their capacity through a transfer.
asio::awaitable<void> RelayClient::write_loop(RelayChannel& channel) {
  std::vector<uint8_t> control, datagrams;
  while (true) {
    control.clear();
    datagrams.clear();
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return;
      for (const auto& f : control_) control.insert(control.end(), f.begin(), f.end());
      queued_bytes_ -= control.size();
      control_.clear();
      if (record_ && !record_sent_) {
        auto frame = relay::text_frame(FrameType::Publish, *record_);
        control.insert(control.end(), frame.begin(), frame.end());
        record_sent_ = true;
      }
      datagrams.swap(outgoing_);
      queued_bytes_ -= datagrams.size();
    }
    if (control.empty() && datagrams.empty()) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      {
        std::lock_guard lock(mutex_);
        if (!control_.empty() || !outgoing_.empty() || (record_ && !record_sent_) || closed_) continue;
        writer_waiting_ = true;
        // A burst's buffer is not kept for a quiet link.
        if (outgoing_.capacity() > kKeptQueueBytes) outgoing_ = {};
      }
      if (datagrams.capacity() > kKeptQueueBytes) datagrams = {};
      co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    const std::span<const uint8_t> pieces[] = {control, datagrams};
    if (co_await channel.write_gather(pieces)) co_return;
  }
}

asio::awaitable<void> RelayClient::watchdog(RelayChannel& channel) {
  uint64_t nonce = 0;
  while (true) {
    co_await sleep_for(kPingEvery);
    if (std::chrono::steady_clock::now() - last_heard_ > kSilenceLimit) {
      channel.close();
      co_return;
    }
    ++nonce;
    enqueue_control(relay::encode_frame(FrameType::Ping, std::span(reinterpret_cast<const uint8_t*>(&nonce), 8)));
  }
}

}  // namespace tavorin::net
