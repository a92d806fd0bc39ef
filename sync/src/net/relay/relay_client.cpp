#include "net/relay/relay_client.h"

#include "net/relay/relay_tls.h"

#include <asio/experimental/as_tuple.hpp>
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
  std::shared_ptr<RelayClient> client(
      new RelayClient(executor, secret, std::move(urls), std::move(handlers), std::move(options), false));
  asio::co_spawn(client->strand_, [client]() { return client->run(); }, asio::detached);
  return client;
}

std::shared_ptr<RelayClient> RelayClient::visit(asio::any_io_executor executor, const SecretKey& secret,
                                                std::string url, RelayClientHandlers handlers, Options options) {
  std::shared_ptr<RelayClient> client(
      new RelayClient(executor, secret, {std::move(url)}, std::move(handlers), std::move(options), true));
  client->opening_ = true;
  asio::co_spawn(client->strand_, [client]() { return client->run_visit(); }, asio::detached);
  return client;
}

RelayClient::RelayClient(asio::any_io_executor executor, const SecretKey& secret, std::vector<std::string> urls,
                         RelayClientHandlers handlers, Options options, bool visitor)
    : strand_(asio::make_strand(executor)),
      secret_(secret),
      id_(EndpointId::of_secret(secret)),
      urls_(std::move(urls)),
      handlers_(std::move(handlers)),
      options_(std::move(options)),
      visitor_(visitor),
      choice_(urls_.size(), options_.move_home_after),
      wake_(strand_),
      progress_(strand_) {}

RelayClient::~RelayClient() { std::fill(secret_.begin(), secret_.end(), 0); }

void RelayClient::send(const EndpointId& to, std::span<const uint8_t> datagram) {
  if (datagram.size() > relay::kMaxDatagram) return;
  {
    std::lock_guard lock(mutex_);
    if ((!connected_ && !opening_) || queued_bytes_ + datagram.size() > kMaxQueuedBytes) return;
  }
  enqueue(relay::datagram_frame(FrameType::Send, to.bytes(), datagram), false);
}

void RelayClient::send_run(const EndpointId& to, std::span<const uint8_t> data, size_t segment) {
  if (segment == 0 || segment > relay::kMaxDatagram) return;
  {
    std::lock_guard lock(mutex_);
    if (!connected_ || queued_bytes_ + data.size() > kMaxQueuedBytes) return;
  }
  std::vector<uint8_t> frames;
  relay::append_datagram_frames(frames, FrameType::Send, to.bytes(), data, segment);
  enqueue(std::move(frames), false);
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

void RelayClient::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    if (self->channel_) self->channel_->close();
    self->wake_.cancel();
    self->progress_.cancel();
  });
}

void RelayClient::enqueue(std::vector<uint8_t> frame, bool control) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    queued_bytes_ += frame.size();
    if (control) queue_.push_front(std::move(frame));
    else queue_.push_back(std::move(frame));
    wake = writer_waiting_;
    writer_waiting_ = false;
  }
  // Only a waiting writer needs waking; a busy one finds the frame itself.
  if (wake) asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
}

// A Pong counts against the queue's bound like any frame: a relay that pings
// without reading cannot grow it.
void RelayClient::answer_ping(std::span<const uint8_t> payload) {
  if (payload.size() > relay::kMaxPingPayload) return;
  {
    std::lock_guard lock(mutex_);
    if (queued_bytes_ + relay::kHeaderSize + payload.size() > kMaxQueuedBytes) return;
  }
  enqueue(relay::encode_frame(FrameType::Pong, payload), true);
}

void RelayClient::set_home(std::optional<std::string> home) {
  {
    std::lock_guard lock(mutex_);
    connected_ = home.has_value();
    home_ = home;
    if (!connected_) {
      opening_ = false;
      queue_.clear();
      queued_bytes_ = 0;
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
    co_await sleep_for(backoff);
    if (!served) backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kMaxBackoff);
  }
}

asio::awaitable<void> RelayClient::run_visit() {
  auto channel = co_await login(urls_.front());
  if (!channel) {
    {
      std::lock_guard lock(mutex_);
      opening_ = false;
      queue_.clear();
      queued_bytes_ = 0;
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
  auto auth = co_await (authenticate(**channel, url) || sleep_for(kDialLimit));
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
    asio::co_spawn(strand_, measure(shared_from_this(), round, i), asio::detached);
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
    auto raced = co_await (self->authenticate(**channel, self->urls_[index]) || sleep_for(kDialLimit));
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
  asio::ip::tcp::resolver resolver(strand_);
  auto [rec, results] =
      co_await resolver.async_resolve(parts->host, parts->port, asio::experimental::as_tuple(asio::use_awaitable));
  // The resolver's failure is told by its value only: its category's text
  // has crashed here in sanitizer builds after a failed look-up.
  if (rec) co_return Error("could not resolve the relay " + parts->host + " (error " + std::to_string(rec.value()) + ")");
  // Plain TCP carries device keys' proofs in the clear: loopback only.
  if (!parts->tls)
    for (const auto& entry : results)
      if (!entry.endpoint().address().is_loopback()) co_return Error("plain TCP to a relay is only for loopback");
  asio::ip::tcp::socket socket(strand_);
  auto connected = co_await (asio::async_connect(socket, results, asio::experimental::as_tuple(asio::use_awaitable)) ||
                             sleep_for(kDialLimit));
  if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) co_return Error("the relay did not answer");
  if (!parts->tls) co_return relay::tcp_channel(std::move(socket));
  auto secured = co_await (relay::tls_connect(std::move(socket), parts->host, options_.ca_file) || sleep_for(kDialLimit));
  if (secured.index() != 0) co_return Error("the relay's TLS handshake took too long");
  co_return std::move(std::get<0>(secured));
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
}

asio::awaitable<void> RelayClient::read_loop(RelayChannel& channel) {
  while (true) {
    // Frames of types this build does not know are skipped: a newer relay may
    // send them.
    auto frame = co_await relay::read_frame(channel, true);
    if (!frame) co_return;
    last_heard_ = std::chrono::steady_clock::now();
    switch (frame->type) {
      case FrameType::Receive: {
        auto datagram = relay::parse_datagram(frame->payload);
        if (datagram && handlers_.on_datagram) handlers_.on_datagram(datagram->peer, datagram->datagram);
        break;
      }
      case FrameType::Ping:
        answer_ping(frame->payload);
        break;
      case FrameType::Pong:
        break;
      case FrameType::Observed: {
        // A malformed one tells us nothing; the relay is still our relay.
        auto seen = relay::parse_observed(frame->payload);
        if (seen && handlers_.on_observed) handlers_.on_observed(*seen);
        break;
      }
      case FrameType::ProbeAt: {
        auto at = relay::parse_probe_at(frame->payload);
        if (at && handlers_.on_probe_at) handlers_.on_probe_at(*at);
        break;
      }
      default:
        if (!relay::known_frame_type(frame->type)) break;
        co_return;  // nothing else known belongs here once authenticated
    }
  }
}

asio::awaitable<void> RelayClient::write_loop(RelayChannel& channel) {
  std::vector<uint8_t> batch;
  while (true) {
    batch.clear();
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return;
      if (record_ && !record_sent_) {
        auto frame = relay::text_frame(FrameType::Publish, *record_);
        batch.insert(batch.end(), frame.begin(), frame.end());
        record_sent_ = true;
      }
      // Coalesce queued frames into one write of up to 256 KiB.
      while (!queue_.empty() && batch.size() < (256u << 10)) {
        auto& f = queue_.front();
        batch.insert(batch.end(), f.begin(), f.end());
        queued_bytes_ -= f.size();
        queue_.pop_front();
      }
    }
    if (batch.empty()) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty() || (record_ && !record_sent_) || closed_) continue;
        writer_waiting_ = true;
      }
      co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    if (co_await channel.write_all(batch)) co_return;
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
    enqueue(relay::encode_frame(FrameType::Ping, std::span(reinterpret_cast<const uint8_t*>(&nonce), 8)), true);
  }
}

}  // namespace tavorin::net
