/*
 * Turns changes to clients' address records into signed DNS updates sent one at a time over TCP.
 * Calls from any thread are posted to a strand, where enqueue() files them by name; the run()
 * coroutine takes the name at the front, works out the update from what it believes is in the
 * zone, and awaits the signed answer. Success settles the name, while a failure moves it to the
 * back and waits. A second coroutine, sweep(), queues deletions for records past their time. Both
 * coroutines share ownership of the state, so it lives on until stop() ends them.
 */
#include "relay/dns_publisher.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <sodium.h>

#include <atomic>
#include <list>
#include <optional>
#include <unordered_map>

#include "net/lookup/address_record.h"
#include "net/peer_address.h"
#include "relay/dns_update_message.h"
#include "net/lookup/dns_wire.h"
#include "relay/log_line.h"

namespace tavorin::relay {
namespace {

// Makes co_await return the error code in a tuple instead of throwing: cancelled timers and a
// closed socket are how stop(), enqueue() and the deadline wake the coroutines.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kSweepEvery = std::chrono::seconds(30);
// Texts of a name whose publishing stayed unknown, kept to delete them later.
constexpr size_t kMaxTextsPerName = 8;
constexpr uint8_t kRcodeNoError = 0;

uint64_t unix_seconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool expired(uint64_t time_us, uint64_t now_us) {
  return time_us + static_cast<uint64_t>(std::chrono::microseconds(net::kRecordValidity).count()) <= now_us;
}

std::string short_id(const net::EndpointId& id) { return id.to_string().substr(0, 16); }

struct Outcome {
  UpdateResult result;
  std::string detail;
};

}  // namespace

class DnsPublisherImpl : public std::enable_shared_from_this<DnsPublisherImpl> {
 public:
  DnsPublisherImpl(asio::any_io_executor executor, DnsPublisherConfig config)
      : strand_(asio::make_strand(executor)),
        config_(std::move(config)),
        socket_(strand_),
        wake_(strand_),
        deadline_(strand_),
        sweep_timer_(strand_),
        retry_timer_(strand_) {
    if (!config_.log) config_.log = [](std::string_view) {};
  }

  void start() {
    asio::co_spawn(strand_, run(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, sweep(shared_from_this()), asio::detached);
  }

  // A change for id: its record becomes `text`, or it has none.
  void change(const net::EndpointId& id, std::optional<std::string> text, uint64_t time_us) {
    // Moves the change onto the strand, so the maps and the queue need no lock. One posted after
    // stop() is discarded in enqueue().
    asio::post(strand_, [self = shared_from_this(), id, text = std::move(text), time_us]() mutable {
      self->enqueue(id, std::move(text), time_us);
    });
  }

  DnsUpdateStats stats() const {
    DnsUpdateStats out;
    for (size_t i = 0; i < out.sent_by.size(); ++i) out.sent_by[i] = sent_by_[i].load();
    out.pending = pending_count_.load();
    out.dropped = dropped_.load();
    return out;
  }

  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->stopped_) return;
      self->stopped_ = true;
      std::error_code ignored;
      // Closing the socket and cancelling the timers completes whatever run() and sweep() are
      // awaiting; they then see the flag and return, which releases their hold on the object.
      self->socket_.close(ignored);
      self->wake_.cancel();
      self->deadline_.cancel();
      self->sweep_timer_.cancel();
      self->retry_timer_.cancel();
    });
  }

 private:
  struct Change {
    std::optional<std::string> text;  // empty: delete
    uint64_t time_us = 0;
  };
  struct Pending {
    Change change;
    uint64_t generation = 0;  // a newer change for the name bumps it
    // Stays valid while other names come and go and when to_back() moves this one, as list nodes
    // do not move in memory.
    std::list<net::EndpointId>::iterator in_order;
  };
  struct Published {
    std::vector<std::string> texts;  // in the zone, or possibly there
    uint64_t time_us = 0;            // of the last one confirmed
  };

  void enqueue(const net::EndpointId& id, std::optional<std::string> text, uint64_t time_us) {
    if (stopped_) return;
    // A waiting name takes the newer change in place: it keeps its turn, needs no room under
    // max_pending, and its new generation stops finish() from discarding it after an older update
    // succeeds.
    if (auto it = pending_.find(id); it != pending_.end()) {
      it->second.change = {std::move(text), time_us};
      ++it->second.generation;
      return;
    }
    if (!text && !published_.contains(id)) return;  // nothing of ours to delete
    if (pending_.size() >= config_.max_pending) {
      ++dropped_;
      return;
    }
    order_.push_back(id);
    pending_.emplace(id, Pending{{std::move(text), time_us}, next_generation_++, std::prev(order_.end())});
    pending_count_ = pending_.size();
    // Ends run()'s idle wait; without effect while it is sending or backing off, so a new change
    // does not shorten a back-off.
    wake_.cancel();
  }

  // Done with id's change of `generation`; a newer one stays queued.
  void finish(const net::EndpointId& id, uint64_t generation) {
    auto it = pending_.find(id);
    // If generation 7 was sent and a newer change made it 8, finish(id, 7) leaves the name at the
    // front and run() sends the newer change next.
    if (it == pending_.end() || it->second.generation != generation) return;
    order_.erase(it->second.in_order);
    pending_.erase(it);
    pending_count_ = pending_.size();
  }

  void to_back(const net::EndpointId& id) {
    auto it = pending_.find(id);
    if (it != pending_.end()) order_.splice(order_.end(), order_, it->second.in_order);
  }

  std::string owner(const net::EndpointId& id) const { return net::dns_label(id) + "." + config_.origin; }

  // The update that brings the zone to `change`; nothing when it is there.
  std::optional<TxtUpdate> update_for(const net::EndpointId& id, const Change& change) const {
    TxtUpdate update{config_.zone, owner(id), std::nullopt, {}};
    // A text that expired while waiting is not published; the change turns into a deletion of what
    // is known to be there.
    if (change.text && !expired(change.time_us, net::record_time_now())) {
      update.replace_with = change.text;
      return update;
    }
    auto known = published_.find(id);
    if (known == published_.end()) return std::nullopt;
    update.remove = known->second.texts;
    return update;
  }

  void note_success(const net::EndpointId& id, const TxtUpdate& update, uint64_t time_us) {
    if (update.replace_with)
      published_[id] = {{*update.replace_with}, time_us};
    else
      published_.erase(id);
  }

  // The server may have applied an update whose answer we could not trust.
  void note_unknown(const net::EndpointId& id, const TxtUpdate& update, uint64_t time_us) {
    // An unsure deletion keeps the known texts, so the retry names them again.
    if (!update.replace_with) return;
    auto& known = published_[id];
    if (known.texts.empty()) known.time_us = time_us;
    // Retries of the same text would otherwise fill the list and push out older texts that may
    // still need deleting.
    if (std::find(known.texts.begin(), known.texts.end(), *update.replace_with) != known.texts.end()) return;
    if (known.texts.size() >= kMaxTextsPerName) known.texts.erase(known.texts.begin());
    known.texts.push_back(*update.replace_with);
  }

  static asio::awaitable<void> run(std::shared_ptr<DnsPublisherImpl> self) {
    auto backoff = self->config_.first_retry;
    while (!self->stopped_) {
      if (self->order_.empty()) {
        std::error_code ignored;
        self->socket_.close(ignored);  // the burst is over
        // A wait without end that only cancel() completes, from enqueue() or stop().
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake_.async_wait(kNoThrow);
        continue;
      }
      const net::EndpointId id = self->order_.front();
      const Pending& pending = self->pending_.at(id);
      const uint64_t generation = pending.generation;
      // Copied because enqueue() may overwrite the waiting change while send() is suspended; the
      // result must be booked for what was sent.
      const Change change = pending.change;
      auto update = self->update_for(id, change);
      if (!update) {
        self->finish(id, generation);
        continue;
      }
      const Outcome outcome = co_await self->send(*update);
      if (self->stopped_) break;
      if (outcome.result == UpdateResult::Success) {
        self->note_success(id, *update, change.time_us);
        self->finish(id, generation);
        // Counted once done, so the stats never show a success still pending.
        ++self->sent_by_[size_t(outcome.result)];
        backoff = self->config_.first_retry;
        continue;
      }
      ++self->sent_by_[size_t(outcome.result)];
      // Refused is reported only after the signature verified, so the server did not apply the
      // update. After another failure, such as a timeout, it may have, and the text is kept for a
      // later deletion.
      if (outcome.result != UpdateResult::Refused) self->note_unknown(id, *update, change.time_us);
      self->config_.log(LogLine("dns_update_failed")
                            .field("id", short_id(id))
                            .field("change", update->replace_with ? "replace" : "delete")
                            .field("result", result_name(outcome.result))
                            .field("detail", outcome.detail)
                            .field("retry_ms", static_cast<uint64_t>(backoff.count()))
                            .text());
      std::error_code ignored;
      // A fresh connection for the next attempt keeps a late answer to this message from being
      // read as the next one's.
      self->socket_.close(ignored);
      self->to_back(id);
      self->retry_timer_.expires_after(backoff);
      co_await self->retry_timer_.async_wait(kNoThrow);
      // One back-off serves all names, and a success resets it. With the defaults the waits are
      // 200, 400, 800 ms and so on to 25600, then 30000.
      backoff = std::min(backoff * 2, self->config_.max_retry);
    }
  }

  asio::awaitable<Outcome> send(const TxtUpdate& update) {
    const auto message_id = static_cast<uint16_t>(randombytes_uniform(0x10000));
    auto message = encode_update(message_id, update);
    if (!message) co_return Outcome{UpdateResult::Malformed, message.error().message()};
    // The request's MAC is kept because the response's signature covers it, which ties the answer
    // to this very request.
    auto mac = tsig_sign(*message, config_.key, unix_seconds());
    if (!mac) co_return Outcome{UpdateResult::Malformed, mac.error().message()};
    auto answer = co_await exchange(*message);
    if (!answer) co_return answer.error();
    auto response = parse_response(*answer);
    if (!response) co_return Outcome{UpdateResult::Malformed, response.error().message()};
    if (response->id != message_id || response->opcode != net::dns::kOpcodeUpdate)
      co_return Outcome{UpdateResult::Malformed, "a response to another message"};
    // The RCODE is believed only once the signature verifies, so an unsigned REFUSED counts as
    // BadTsig and the update's outcome stays unknown.
    if (!response->tsig)
      co_return Outcome{UpdateResult::BadTsig, "an unsigned response, RCODE " + rcode_name(response->rcode)};
    if (auto verified = tsig_verify(*answer, *response->tsig, config_.key, *mac, unix_seconds()); !verified)
      co_return Outcome{UpdateResult::BadTsig, verified.error().message() + ", RCODE " + rcode_name(response->rcode)};
    if (response->rcode != kRcodeNoError) co_return Outcome{UpdateResult::Refused, "RCODE " + rcode_name(response->rcode)};
    co_return Outcome{UpdateResult::Success, {}};
  }

  // One request and its response over TCP (two-byte length, message), within
  // the timeout; connects first when no connection is open.
  asio::awaitable<base::Result<std::vector<uint8_t>, Outcome>> exchange(const std::vector<uint8_t>& message) {
    const uint64_t mine = ++exchanges_;
    bool timed_out = false;
    deadline_.expires_after(config_.timeout);
    deadline_.async_wait([self = shared_from_this(), mine, &timed_out](std::error_code ec) {
      if (ec || self->exchanges_ != mine) return;
      timed_out = true;
      std::error_code ignored;
      self->socket_.close(ignored);
    });
    auto failed = [&](const char* what, std::error_code ec) {
      return Outcome{timed_out ? UpdateResult::Timeout : UpdateResult::Unreachable,
                     timed_out ? std::string("no answer in time") : std::string(what) + ": " + ec.message()};
    };
    std::error_code ec;
    // run() closes the socket after a failure, so an open one here is a connection left by an
    // earlier success of the same burst.
    if (!socket_.is_open()) {
      std::tie(ec) = co_await socket_.async_connect(config_.server, kNoThrow);
      if (ec) {
        deadline_.cancel();
        co_return failed("cannot connect", ec);
      }
    }
    std::vector<uint8_t> framed;
    net::dns::put16(framed, static_cast<uint16_t>(message.size()));
    framed.insert(framed.end(), message.begin(), message.end());
    std::array<uint8_t, 2> length{};
    std::vector<uint8_t> answer;
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(framed), kNoThrow);
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read(socket_, asio::buffer(length), kNoThrow);
    if (!ec) {
      // Big-endian length: the bytes 1 and 44 give 300.
      answer.resize(static_cast<size_t>(length[0] << 8 | length[1]));
      std::tie(ec, std::ignore) = co_await asio::async_read(socket_, asio::buffer(answer), kNoThrow);
    }
    // Must come before cancel(): a timer that has already expired still runs its handler without
    // an error, and only the changed number keeps it from closing the socket or writing to
    // timed_out after this frame is gone.
    ++exchanges_;  // a late deadline no longer concerns this exchange
    deadline_.cancel();
    if (ec) co_return failed("the connection failed", ec);
    co_return answer;
  }

  static asio::awaitable<void> sweep(std::shared_ptr<DnsPublisherImpl> self) {
    while (!self->stopped_) {
      self->sweep_timer_.expires_after(kSweepEvery);
      co_await self->sweep_timer_.async_wait(kNoThrow);
      if (self->stopped_) break;
      const uint64_t now = net::record_time_now();
      std::vector<net::EndpointId> stale;
      // Names with a change waiting are left out, since the deletion would replace a newer text
      // still to be published.
      for (const auto& [id, known] : self->published_)
        if (expired(known.time_us, now) && !self->pending_.contains(id)) stale.push_back(id);
      // If the queue is full the deletion is dropped, but the name stays in published_ and the
      // next sweep tries again.
      for (const auto& id : stale) self->enqueue(id, std::nullopt, 0);
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  DnsPublisherConfig config_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer wake_;
  asio::steady_timer deadline_;
  asio::steady_timer sweep_timer_;
  asio::steady_timer retry_timer_;
  bool stopped_ = false;
  uint64_t exchanges_ = 0;
  uint64_t next_generation_ = 0;
  std::list<net::EndpointId> order_;  // names with a change waiting, next first
  std::unordered_map<net::EndpointId, Pending> pending_;
  std::unordered_map<net::EndpointId, Published> published_;
  std::array<std::atomic<uint64_t>, size_t(UpdateResult::Count)> sent_by_{};
  std::atomic<uint64_t> pending_count_{0}, dropped_{0};
};

net::Result<std::shared_ptr<DnsPublisher>> DnsPublisher::start(asio::any_io_executor executor,
                                                               DnsPublisherConfig config) {
  if (sodium_init() < 0) return net::Error("no random source");
  config.zone = net::dns::canonical_name(config.zone);
  // Both names are brought to canonical form before they are compared; an empty origin means the
  // zone's apex.
  config.origin = net::dns::canonical_name(config.origin.empty() ? config.zone : config.origin);
  if (config.zone.empty()) return net::Error("DNS UPDATE needs the zone's name");
  const bool in_zone = config.origin == config.zone || config.origin.ends_with("." + config.zone);
  if (!in_zone) return net::Error("the records' origin " + config.origin + " is not in the zone " + config.zone);
  // Tries the origin with a 52-character label in front, so an origin that is too long fails here
  // once instead of later, update by update.
  if (auto ok = net::dns::check_name(std::string(52, 'a') + "." + config.origin); !ok)
    return net::Error("the records' origin is too long for a DNS name");
  if (config.key.name.empty() || config.key.secret.empty()) return net::Error("DNS UPDATE needs a TSIG key");
  if (config.log)
    config.log(LogLine("dns_update_publishing")
                   .field("server", net::ip_addr_text(asio::ip::udp::endpoint(config.server.address(), config.server.port())))
                   .field("zone", config.zone)
                   .field("key", config.key.name)
                   .text());
  auto impl = std::make_shared<DnsPublisherImpl>(executor, std::move(config));
  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object.
  impl->start();
  return std::shared_ptr<DnsPublisher>(new DnsPublisher(impl));
}

DnsPublisher::DnsPublisher(std::shared_ptr<DnsPublisherImpl> impl) : impl_(std::move(impl)) {}
// The implementation may outlive this object: stop() is only posted, and the coroutines let go of
// it when they end.
DnsPublisher::~DnsPublisher() { stop(); }
void DnsPublisher::stored(const net::EndpointId& id, const std::string& text, uint64_t time_us) {
  impl_->change(id, text, time_us);
}
void DnsPublisher::removed(const net::EndpointId& id) { impl_->change(id, std::nullopt, 0); }
DnsUpdateStats DnsPublisher::stats() const { return impl_->stats(); }
void DnsPublisher::stop() { impl_->stop(); }

}  // namespace tavorin::relay
