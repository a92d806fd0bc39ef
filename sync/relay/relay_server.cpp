#include "relay/relay_server.h"

#include <sodium.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <unordered_map>
#include <utility>
#include <variant>

#include "net/lookup/address_record.h"
#include "net/lookup/dns_txt.h"
#include "net/endpoint_id.h"
#include "net/incoming_limits.h"
#include "net/lookup/response_rate_limit.h"
#include "net/relay/mapping_probe.h"
#include "net/relay/relay_channel.h"
#include "net/relay/relay_frame_reader.h"
#include "net/relay/relay_protocol.h"
#include "net/relay/relay_tls.h"
#include "net/relay/relay_url.h"
#include "relay/log_line.h"
#include "relay/record_store.h"

namespace tavorin::relay {

using namespace asio::experimental::awaitable_operators;
using net::EndpointId;
using net::relay::Frame;
using net::relay::FrameType;
using net::relay::RelayChannel;

namespace {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Short form of an id for log lines: enough to tell devices apart.
std::string short_id(const EndpointId& id) { return id.to_string().substr(0, 16); }

net::SourceKey source_of(const asio::ip::tcp::endpoint& remote) {
  return net::source_of(port::SockAddr::from({remote.address(), remote.port()}));
}

constexpr auto kNever = asio::steady_timer::time_point::max();
// The queue buffers an idle client keeps: the relay holds thousands.
constexpr size_t kKeptQueueBytes = 64 << 10;

}  // namespace

// A connection still authenticating. Kicking it ends its wait at once.
struct Pending {
  Pending(asio::strand<asio::any_io_executor>& strand, net::SourceKey from) : kick(strand), source(from) {
    kick.expires_at(kNever);
  }
  asio::steady_timer kick;
  net::SourceKey source;
  bool kicked = false;
  std::list<std::shared_ptr<Pending>>::iterator at;
};

struct Client {
  Client(asio::strand<asio::any_io_executor>& strand, std::unique_ptr<RelayChannel> ch,
         std::atomic<uint64_t>& all_queued)
      : channel(std::move(ch)), wake(strand), queued_everywhere(all_queued) {}
  ~Client() { queued_everywhere -= queued_bytes; }
  std::unique_ptr<RelayChannel> channel;
  EndpointId id;
  // Frames back to back, waiting for the writer; queued_bytes counts them,
  // those being written and those of the read being handled that are for
  // this client (RelayServerImpl::Run), so that all stay within the bound.
  std::vector<uint8_t> queue;
  size_t queued_bytes = 0;
  asio::steady_timer wake;
  net::SourceKey source;
  // Where its connection comes from, told to it after AuthOk, and the
  // relay's end of it.
  std::optional<asio::ip::tcp::endpoint> remote, local;
  // Frames read, counted rather than timed (a clock read per frame shows in
  // the forwarding cost); the watchdog turns changes into last_heard.
  uint64_t frames_heard = 0;
  std::chrono::steady_clock::time_point last_heard = std::chrono::steady_clock::now();
  // When the write in progress began; kNever while nothing is being written.
  std::chrono::steady_clock::time_point writing_since = kNever;
  bool closed = false;
  bool writer_waiting = false;
  bool in_batch = false;  // has frames from the read being handled (RelayServerImpl::to_write_)
  // Its last recipient, valid while the relay's clients_epoch_ is unchanged.
  net::relay::PeerKey last_to_key{};
  Client* last_to = nullptr;
  uint64_t last_to_epoch = 0;
  bool visitor = false;  // logged in to reach devices here, not to be one
  // AuthOk and what goes with it, written once the client is in the table.
  std::vector<uint8_t> verdict;

  std::atomic<uint64_t>& queued_everywhere;  // the relay's total, for its stats

  // Appends a frame to the queue. It goes out with the rest of the sender's
  // read (write_queued).
  void push(std::span<const uint8_t> frame) {
    queue.insert(queue.end(), frame.begin(), frame.end());
    count(frame.size());
  }
  // Bytes that stay where they were read until the read's frames are all
  // taken (RelayServerImpl::Run) count against the bound from the start.
  void count(size_t bytes) {
    queued_bytes += bytes;
    queued_everywhere += bytes;
  }
  void uncount(size_t bytes) {
    queued_bytes -= bytes;
    queued_everywhere -= bytes;
  }
  // Whether bytes handed to the kernel now would go out in their order:
  // nothing waits before them and no write is under way.
  bool idle_writer() const { return !closed && queue.empty() && writing_since == kNever; }
  // Hands the queue to the kernel now if nothing else is being written (on
  // loopback or a fast link it takes all of it, at once: no wake-up of the
  // writer, and the bound counts only what truly waits); what it does not
  // take is left to the writer.
  void write_queued() {
    if (closed || queue.empty()) return;
    if (writing_since == kNever) {
      const size_t taken = channel->write_now(queue);
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(taken));
      uncount(taken);
      if (queue.empty()) return;
    }
    if (writer_waiting) {
      writer_waiting = false;
      wake.cancel();
    }
  }
  void close() {
    if (closed) return;
    closed = true;
    channel->close();
    wake.cancel();
  }
  // For a client dropped as silent or not reading: nothing more of its
  // traffic is worth keeping in the kernel for it.
  void abort() {
    if (closed) return;
    closed = true;
    channel->abort();
    wake.cancel();
  }

};

class RelayServerImpl : public std::enable_shared_from_this<RelayServerImpl> {
 public:
  // A new connection: its socket, or a channel someone else established.
  using Connecting = std::variant<asio::ip::tcp::socket, std::unique_ptr<RelayChannel>>;

  RelayServerImpl(asio::any_io_executor executor, RelayServerConfig config)
      : strand_(asio::make_strand(executor)),
        config_(std::move(config)),
        dns_socket_(strand_),
        dns_tcp_(strand_),
        probe_socket_(strand_),
        records_(config_.max_records, config_.max_records_per_source, [listener = config_.record_listener](const EndpointId& id) {
          if (listener) listener->removed(id);
        }) {
    if (!config_.log) config_.log = [](std::string_view) {};
    if (config_.max_connections == 0) config_.max_connections = config_.max_clients + config_.max_pending;
  }

  net::Result<void> open() {
    if (sodium_init() < 0) return net::Error("no random source");
    if (config_.listen.empty()) return net::Error("no listen address");
    if (config_.plain_tcp) {
      for (const auto& ep : config_.listen)
        if (!ep.address().is_loopback())
          return net::Error("plain TCP is only allowed on loopback addresses, not " + ep.address().to_string());
    } else {
      auto tls = net::relay::TlsServerContext::load(config_.cert_file, config_.key_file);
      if (!tls) return tls.error();
      tls_ = std::move(*tls);
    }
    for (const auto& ep : config_.listen) {
      asio::ip::tcp::acceptor acceptor(strand_);
      std::error_code ec;
      acceptor.open(ep.protocol(), ec);
      if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor.bind(ep, ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return net::Error("cannot listen on " + ep.address().to_string() + ":" + std::to_string(ep.port()) +
                                ": " + ec.message());
      acceptors_.push_back(std::move(acceptor));
    }
    if (config_.dns_listen) {
      if (auto ec = bind_dns(*config_.dns_listen))
        return net::Error("cannot serve DNS on port " + std::to_string(config_.dns_listen->port()) + ": " +
                          ec.message());
    }
    if (config_.probe_port) {
      const asio::ip::udp::endpoint where(config_.listen.front().address(), *config_.probe_port);
      std::error_code ec;
      probe_socket_.open(where.protocol(), ec);
      if (!ec) probe_socket_.bind(where, ec);
      if (ec) return net::Error("cannot answer mapping probes on port " + std::to_string(where.port()) + ": " +
                                ec.message());
    }
    for (auto& c : config_.dns_origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!config_.dns_origin.empty() && config_.dns_origin.back() == '.') config_.dns_origin.pop_back();
    return learn_names();
  }

  // DNS over UDP and, on the same port, over TCP, where truncated answers
  // are asked again. For port 0 the system picks the UDP port, which may be
  // taken for TCP: a few tries find one free for both.
  std::error_code bind_dns(const asio::ip::udp::endpoint& where) {
    std::error_code ec;
    for (int attempt = 0; attempt < (where.port() == 0 ? 16 : 1); ++attempt) {
      ec.clear();
      std::error_code ignored;
      dns_socket_.close(ignored);
      dns_tcp_.close(ignored);
      dns_socket_.open(where.protocol(), ec);
      if (!ec) dns_socket_.bind(where, ec);
      if (ec) return ec;
      const auto bound = dns_socket_.local_endpoint();
      const asio::ip::tcp::endpoint tcp_side(bound.address(), bound.port());
      dns_tcp_.open(tcp_side.protocol(), ec);
      if (!ec) dns_tcp_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
      if (!ec) dns_tcp_.bind(tcp_side, ec);
      if (!ec) dns_tcp_.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) return ec;
    }
    return ec;
  }

  // The URLs a login proof may name.
  net::Result<void> learn_names() {
    std::vector<std::string> urls = config_.urls;
    const std::string scheme = tls_ ? "tls://" : "tcp://";
    for (const auto& acceptor : acceptors_) {
      const auto ep = acceptor.local_endpoint();
      if (ep.address().is_unspecified()) continue;  // no client dials 0.0.0.0
      const std::string port = std::to_string(ep.port());
      const std::string host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
      urls.push_back(scheme + host + ":" + port);
      if (ep.address().is_loopback()) urls.push_back(scheme + "localhost:" + port);
    }
    for (const auto& url : urls) {
      auto canonical = net::canonical_relay_url(url);
      if (!canonical) return net::Error("not a relay URL: " + url);
      if (canonical->starts_with("tls://") != bool(tls_))
        return net::Error("a URL of the other kind than the relay serves: " + url);
      names_.push_back(*canonical);
    }
    return {};
  }

  void start() {
    auto self = shared_from_this();
    for (auto& acceptor : acceptors_) {
      log(LogLine("listening").field("addr", endpoint_text(acceptor.local_endpoint())).field("transport", tls_ ? "tls" : "tcp"));
      asio::co_spawn(strand_, accept_loop(self, acceptor), asio::detached);
    }
    if (dns_socket_.is_open()) {
      log(LogLine("dns_listening").field("origin", config_.dns_origin).field("port", dns_socket_.local_endpoint().port()));
      asio::co_spawn(strand_, serve(self), asio::detached);
      asio::co_spawn(strand_, serve_tcp(self), asio::detached);
    }
    if (probe_socket_.is_open()) {
      log(LogLine("probe_listening").field("port", probe_socket_.local_endpoint().port()));
      asio::co_spawn(strand_, answer_probes(self), asio::detached);
    }
  }

  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->stopped_) return;
      self->stopped_ = true;
      std::error_code ignored;
      for (auto& a : self->acceptors_) a.close(ignored);
      self->dns_socket_.close(ignored);
      self->dns_tcp_.close(ignored);
      self->probe_socket_.close(ignored);
      for (auto& [id, c] : self->clients_) c->close();
      for (auto& [id, c] : self->visitors_) c->close();
      while (!self->pending_.empty()) self->kick_oldest_pending();
    });
  }

  std::vector<asio::ip::tcp::endpoint> tcp_endpoints() const {
    std::vector<asio::ip::tcp::endpoint> out;
    for (const auto& a : acceptors_) out.push_back(a.local_endpoint());
    return out;
  }
  std::optional<asio::ip::udp::endpoint> dns_endpoint() const {
    if (!config_.dns_listen) return std::nullopt;
    return local_dns_;
  }
  std::optional<asio::ip::udp::endpoint> probe_endpoint() const {
    if (!config_.probe_port) return std::nullopt;
    return local_probe_;
  }
  RelayStats stats() const {
    RelayStats out;
    out.clients = clients_count_.load();
    out.pending = pending_count_.load();
    out.connections = connections_count_.load();
    out.records = records_count_.load();
    out.queued_bytes = queued_bytes_.load();
    out.forwarded_datagrams = forwarded_datagrams_.load();
    out.forwarded_bytes = forwarded_bytes_.load();
    out.dropped_datagrams = dropped_.load();
    out.refused = refused_.load();
    for (size_t i = 0; i < out.dropped_by.size(); ++i) out.dropped_by[i] = dropped_by_[i].load();
    for (size_t i = 0; i < out.refused_by.size(); ++i) out.refused_by[i] = refused_by_[i].load();
    out.dns_found = dns_found_.load();
    out.dns_not_found = dns_not_found_.load();
    return out;
  }
  void remember_dns_endpoint() {
    if (dns_socket_.is_open()) local_dns_ = dns_socket_.local_endpoint();
    if (probe_socket_.is_open()) local_probe_ = probe_socket_.local_endpoint();
  }

  void adopt(std::unique_ptr<RelayChannel> channel, const asio::ip::tcp::endpoint& remote) {
    auto shared = std::make_shared<std::unique_ptr<RelayChannel>>(std::move(channel));
    asio::post(strand_, [self = shared_from_this(), shared, remote] {
      if (self->stopped_) return;
      asio::co_spawn(self->strand_,
                     serve_client(self, Connecting(std::move(*shared)), endpoint_text(remote), source_of(remote),
                                  remote, std::nullopt),
                     asio::detached);
    });
  }

 private:
  static std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  net::RecordFinder finder() {
    return [this](const EndpointId& id) -> std::optional<std::string> {
      auto found = records_.find(id, net::record_time_now());
      records_count_ = records_.size();
      ++(found ? dns_found_ : dns_not_found_);
      return found;
    };
  }
  static asio::awaitable<void> serve(std::shared_ptr<RelayServerImpl> self) {
    co_await net::serve_dns(self->dns_socket_, self->config_.dns_origin, self->finder());
  }
  static asio::awaitable<void> serve_tcp(std::shared_ptr<RelayServerImpl> self) {
    co_await net::serve_dns_tcp(self->dns_tcp_, self->config_.dns_origin, self->finder());
  }

  // Each well-formed probe is answered with its source, no larger than the
  // probe, within a rate limit per source network (sources can be forged).
  static asio::awaitable<void> answer_probes(std::shared_ptr<RelayServerImpl> self) {
    net::ResponseRateLimit limit;
    std::array<uint8_t, net::kMappingProbeSize + 1> probe;
    while (!self->stopped_) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await self->probe_socket_.async_receive_from(
          asio::buffer(probe), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (self->stopped_ || ec == asio::error::operation_aborted) break;
      if (ec) continue;
      auto nonce = net::parse_mapping_probe(std::span(probe.data(), n));
      if (!nonce) continue;
      if (limit.check(from.address(), net::ResponseRateLimit::Clock::now()) != net::ResponseRateLimit::Verdict::Answer)
        continue;
      const auto answer = net::mapping_answer(*nonce, {from.address(), from.port()});
      std::error_code ignored;
      self->probe_socket_.send_to(asio::buffer(answer), from, 0, ignored);
    }
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<RelayServerImpl> self, asio::ip::tcp::acceptor& acceptor) {
    while (!self->stopped_) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (self->stopped_) break;
      if (ec) {
        // Out of descriptors and the like: pause rather than spin.
        co_await sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      std::error_code unknown;
      auto remote = socket.remote_endpoint(unknown);
      const std::string peer = unknown ? "?" : endpoint_text(remote);
      std::error_code ignored;
      // Refused at once, before any work: the relay keeps well inside its
      // file limit, and no source may hold more than its share of the
      // connections that have not proved anything yet.
      if (self->connections_ >= self->config_.max_connections) {
        socket.close(ignored);
        self->refuse_log(peer, RefusalReason::ConnectionLimit, "the relay is at its connection limit");
        continue;
      }
      const net::SourceKey source = source_of(remote);
      if (self->pending_from(source) >= self->config_.max_pending_per_source) {
        socket.close(ignored);
        self->refuse_log(peer, RefusalReason::SourceLimit, "too many connections from there still authenticating");
        continue;
      }
      // Full of connections that have not authenticated: the oldest goes.
      if (self->pending_.size() >= self->config_.max_pending) self->kick_oldest_pending();
      std::optional<asio::ip::tcp::endpoint> seen, here;
      if (!unknown) seen = remote;
      if (auto local = socket.local_endpoint(ignored); !ignored) here = local;
      asio::co_spawn(self->strand_, serve_client(self, Connecting(std::move(socket)), peer, source, seen, here),
                     asio::detached);
    }
  }

  // The oldest connection still authenticating leaves the accounting at
  // once and its wait ends.
  void kick_oldest_pending() {
    if (pending_.empty()) return;
    auto oldest = pending_.front();
    forget_pending(oldest);
    oldest->kicked = true;
    oldest->kick.cancel();
  }

  void forget_pending(const std::shared_ptr<Pending>& pending) {
    pending_.erase(pending->at);
    if (--pending_per_source_[pending->source] == 0) pending_per_source_.erase(pending->source);
    pending_count_ = pending_.size();
  }

  size_t pending_from(const net::SourceKey& source) const {
    auto found = pending_per_source_.find(source);
    return found == pending_per_source_.end() ? 0 : found->second;
  }

  std::shared_ptr<Pending> start_pending(const net::SourceKey& source) {
    auto pending = std::make_shared<Pending>(strand_, source);
    pending_.push_back(pending);
    pending->at = std::prev(pending_.end());
    ++pending_per_source_[source];
    pending_count_ = pending_.size();
    return pending;
  }

  void end_pending(const std::shared_ptr<Pending>& pending) {
    if (!pending->kicked) forget_pending(pending);
  }

  static asio::awaitable<void> wait_kick(std::shared_ptr<Pending> pending) {
    co_await pending->kick.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  static asio::awaitable<void> serve_client(std::shared_ptr<RelayServerImpl> self, Connecting socket,
                                            std::string peer, net::SourceKey source,
                                            std::optional<asio::ip::tcp::endpoint> remote,
                                            std::optional<asio::ip::tcp::endpoint> local) {
    ++self->connections_;
    self->connections_count_ = self->connections_;
    struct Held {
      RelayServerImpl& relay;
      ~Held() { relay.connections_count_ = --relay.connections_; }
    } held{*self};
    auto pending = self->start_pending(source);
    // One deadline for the TLS handshake and the challenge together.
    auto admitted = co_await (self->establish(std::move(socket), peer, source, remote, local) ||
                              sleep_for(self->config_.auth_limit) ||
                              wait_kick(pending));
    self->end_pending(pending);
    std::shared_ptr<Client> client;
    if (admitted.index() == 0) client = std::get<0>(std::move(admitted));
    else if (admitted.index() == 1) self->refuse_log(peer, RefusalReason::Timeout, "no proof of its key in time");
    else if (!self->stopped_) self->refuse_log(peer, RefusalReason::Displaced, "dropped for newer connections still authenticating");
    if (!client || self->stopped_) {
      if (client) client->close();
      co_return;
    }
    // In the table before it hears AuthOk: datagrams sent to it from then on
    // wait in its queue, behind the verdict, instead of finding nobody.
    self->enter(client, peer);
    if (co_await self->send_verdict(*client)) {
      co_await (self->read_loop(*client) || self->write_loop(*client) || self->watchdog(*client));
    }
    client->close();
    self->leave(client, peer);
  }

  // False when the verdict could not be written within the login's time.
  asio::awaitable<bool> send_verdict(Client& client) {
    auto verdict = std::move(client.verdict);
    // Datagrams for it wait behind the verdict, for the writer.
    client.writing_since = std::chrono::steady_clock::now();
    auto written = co_await (client.channel->write_all(verdict) || sleep_for(config_.auth_limit));
    client.writing_since = kNever;
    co_return written.index() == 0 && !std::get<0>(written);
  }

  // TLS (when served) and the challenge. The client that proved its key, or
  // nothing.
  asio::awaitable<std::shared_ptr<Client>> establish(Connecting connecting, std::string peer, net::SourceKey source,
                                                     std::optional<asio::ip::tcp::endpoint> remote,
                                                     std::optional<asio::ip::tcp::endpoint> local) {
    std::unique_ptr<RelayChannel> channel;
    if (auto* given = std::get_if<std::unique_ptr<RelayChannel>>(&connecting)) {
      channel = std::move(*given);
    } else if (tls_) {
      auto tls = co_await tls_->accept(std::move(std::get<asio::ip::tcp::socket>(connecting)));
      if (!tls) {
        refuse_log(peer, RefusalReason::Handshake, tls.error().message());
        co_return nullptr;
      }
      channel = std::move(*tls);
    } else {
      channel = net::relay::tcp_channel(std::move(std::get<asio::ip::tcp::socket>(connecting)));
    }
    auto client = std::make_shared<Client>(strand_, std::move(channel), queued_bytes_);
    client->source = source;
    client->remote = remote;
    client->local = local;
    if (!co_await admit(*client, peer)) {
      client->close();
      co_return nullptr;
    }
    co_return client;
  }

  void refuse_log(const std::string& peer, RefusalReason reason, const std::string& why) {
    ++refused_;
    ++refused_by_[size_t(reason)];
    log(LogLine("refused").field("peer", peer).field("reason", reason_name(reason)).field("detail", why));
  }
  void log(const LogLine& line) { config_.log(line.text()); }
  void drop(DropReason reason) {
    ++dropped_;
    ++dropped_by_[size_t(reason)];
  }

  // Challenge and answer. True when the client proved its key; its verdict
  // is then ready to go (send_verdict).
  asio::awaitable<bool> admit(Client& client, const std::string& peer) {
    net::relay::Challenge challenge;
    randombytes_buf(challenge.data(), challenge.size());
    if (co_await client.channel->write_all(net::relay::challenge_frame(challenge))) co_return false;
    auto frame = co_await net::relay::read_frame(*client.channel);
    if (!frame) {
      refuse_log(peer, RefusalReason::BadFrame, frame.error().message());
      co_return false;
    }
    auto refuse = [&](RefusalReason reason, const std::string& why) -> asio::awaitable<bool> {
      refuse_log(peer, reason, why);
      co_await client.channel->write_all(net::relay::text_frame(FrameType::Refused, why));
      co_return false;
    };
    if (frame->type != FrameType::Auth) co_return co_await refuse(RefusalReason::BadFrame, "expected the answer to the challenge");
    auto auth = net::relay::parse_auth(frame->payload);
    if (!auth) co_return co_await refuse(RefusalReason::BadFrame, auth.error().message());
    // The proof must name this relay: one made for another relay (passed
    // on by it) does not log anyone in here.
    const bool proven = std::any_of(names_.begin(), names_.end(), [&](const std::string& name) {
      return net::relay::verify_auth(*auth, challenge, name);
    });
    if (!proven) co_return co_await refuse(RefusalReason::BadSignature, "the signature does not match the key " + short_id(auth->id) + "...");
    if (stopped_) co_return false;
    if (auth->visitor && !config_.accept_visitors)
      co_return co_await refuse(RefusalReason::NoVisitors, "this relay takes no visitors");
    auto& same_kind = auth->visitor ? visitors_ : clients_;
    if (clients_.size() + visitors_.size() >= config_.max_clients && !same_kind.contains(auth->id.bytes()))
      co_return co_await refuse(RefusalReason::Full, "the relay is full");
    client.id = auth->id;
    client.visitor = auth->visitor;
    auto& verdict = client.verdict;
    verdict = net::relay::encode_frame(FrameType::AuthOk);
    // A visitor's addresses are its home relay's business.
    if (client.visitor) co_return true;
    if (client.remote) {
      const auto observed = net::relay::observed_frame({client.remote->address(), client.remote->port()});
      verdict.insert(verdict.end(), observed.begin(), observed.end());
    }
    // Probes go to the address the client reached us at, on the probe port.
    if (probe_socket_.is_open() && client.local) {
      const auto at = net::relay::probe_at_frame({client.local->address(), local_probe_.port()});
      verdict.insert(verdict.end(), at.begin(), at.end());
    }
    co_return true;
  }

  // A newer login of the same key replaces the older one of its kind: a
  // device back from a lost connection takes its place at once. Homes and
  // visits are apart, so a visit never displaces a device's home presence.
  void enter(const std::shared_ptr<Client>& client, const std::string& peer) {
    auto& kind = client->visitor ? visitors_ : clients_;
    auto [it, fresh] = kind.try_emplace(client->id.bytes(), client);
    if (!fresh) {
      log(LogLine("replaced").field("id", short_id(client->id)).field("visitor", client->visitor ? "yes" : "no"));
      it->second->close();
      it->second = client;
    }
    ++clients_epoch_;
    clients_count_ = clients_.size() + visitors_.size();
    log(LogLine(client->visitor ? "visiting" : "connected").field("id", short_id(client->id)).field("peer", peer));
  }

  void leave(const std::shared_ptr<Client>& client, const std::string& peer) {
    auto& kind = client->visitor ? visitors_ : clients_;
    auto it = kind.find(client->id.bytes());
    if (it != kind.end() && it->second == client) {
      kind.erase(it);
      // Its record stays served here, but a shared zone should not send
      // anyone to a relay the device has left.
      if (!client->visitor && config_.record_listener) config_.record_listener->removed(client->id);
    }
    ++clients_epoch_;
    clients_count_ = clients_.size() + visitors_.size();
    log(LogLine("left").field("id", short_id(client->id)).field("peer", peer));
  }

  // Where datagrams for `peer` go: its home connection here, else its visit.
  Client* find_recipient(const net::relay::PeerKey& peer) {
    for (auto* kind : {&clients_, &visitors_}) {
      auto it = kind->find(peer);
      if (it != kind->end() && !it->second->closed) return it->second.get();
    }
    return nullptr;
  }

  // Frames are taken as they come, many per read (relay_frame_reader.h).
  // A datagram is readdressed where it was read, and leaves from there when
  // its recipient has nothing waiting; only what has to wait is copied, to
  // the recipient's queue (forward, end_run).
  asio::awaitable<void> read_loop(Client& client) {
    net::relay::FrameReader reader(*client.channel);
    net::relay::FrameView frame;
    while (!client.closed) {
      if (co_await reader.fill()) co_return;
      bool good = true;
      while (good && !client.closed) {
        const auto next = reader.next(frame);
        if (next == net::relay::FrameReader::Next::NeedMore) break;
        good = next == net::relay::FrameReader::Next::Frame;
        if (good) {
          ++client.frames_heard;
          good = take_frame(client, frame);
        }
      }
      // What a bad frame's sender sent before it still goes out.
      write_batch();
      if (!good) co_return;
    }
  }

  // A frame for `to` from the read being handled, written with the others
  // once the read's frames are all taken: one write per recipient and read.
  void queue_for(Client& to, std::span<const uint8_t> frame) {
    end_run();  // what the run holds goes first
    will_write(to);
    to.push(frame);
  }

  void will_write(Client& to) {
    if (!to.in_batch) {
      to.in_batch = true;
      to_write_.push_back(&to);
    }
  }

  // Frames of the read being handled that are back to back in the read
  // buffer, readdressed there, all for one recipient: the usual read of a
  // busy transfer is one run. Counted against the recipient's bound.
  struct Run {
    Client* to = nullptr;
    uint8_t* begin = nullptr;
    size_t size = 0;
  };

  // Hands the run to the kernel straight from the read buffer when that
  // keeps the recipient's order (nothing of it waits, no write under way),
  // and copies to its queue only what the kernel does not take at once.
  void end_run() {
    if (!run_.to) return;
    Client& to = *run_.to;
    std::span<const uint8_t> rest(run_.begin, run_.size);
    run_ = {};
    if (to.closed) return to.uncount(rest.size());
    if (to.idle_writer()) {
      const size_t taken = to.channel->write_now(rest);
      to.uncount(taken);
      rest = rest.subspan(taken);
      if (rest.empty()) return;
    }
    will_write(to);
    to.queue.insert(to.queue.end(), rest.begin(), rest.end());  // counted already
  }

  // Within one handler, before any wait: no client can be gone.
  void write_batch() {
    end_run();
    for (Client* to : to_write_) {
      to->in_batch = false;
      to->write_queued();
    }
    to_write_.clear();
  }

  // False for a frame no client may send.
  bool take_frame(Client& client, const net::relay::FrameView& frame) {
    switch (frame.type) {
      case FrameType::Send:
        forward(client, frame.bytes);
        return true;
      case FrameType::Publish:
        store_record(client, frame.payload());
        return true;
      case FrameType::Ping:
        answer_ping(client, frame.payload());
        return true;
      case FrameType::Pong:
        return true;
      default:
        log(LogLine("unexpected_frame").field("id", short_id(client.id)));
        return false;
    }
  }

  // A Pong waits in the client's queue like a datagram and counts against its
  // bound: a client that pings without reading cannot grow the relay.
  void answer_ping(Client& client, std::span<const uint8_t> payload) {
    const size_t frame_size = net::relay::kHeaderSize + payload.size();
    if (payload.size() > net::relay::kMaxPingPayload) return;
    if (client.queued_bytes + frame_size > config_.client_queue_bytes) return;
    queue_for(client, net::relay::encode_frame(FrameType::Pong, payload));  // a copy: Pongs are rare
  }

  // A Send frame becomes the Receive frame that delivers it by rewriting its
  // type and peer where it was read; it joins the run of frames for the
  // same recipient that ends just before it, or starts a new one.
  void forward(Client& from, std::span<uint8_t> frame) {
    const size_t frame_size = frame.size();
    if (frame_size < net::relay::kHeaderSize + 32) return;
    Client* found = recipient(from, frame.subspan(net::relay::kHeaderSize, 32));
    if (!found || found->closed) {
      drop(DropReason::NoRecipient);
      return;
    }
    Client& to = *found;
    if (to.queued_bytes + frame_size > config_.client_queue_bytes) {
      drop(DropReason::QueueFull);
      return;
    }
    // Cannot fail: the frame names a peer, and the reader matched its
    // length field to its size.
    [[maybe_unused]] const auto named = net::relay::readdress_datagram(frame, FrameType::Receive, from.id.bytes());
    if (run_.to != &to || run_.begin + run_.size != frame.data()) {
      end_run();
      run_ = {&to, frame.data(), 0};
    }
    run_.size += frame_size;
    to.count(frame_size);
    ++forwarded_datagrams_;
    forwarded_bytes_ += frame_size - net::relay::kHeaderSize - 32;
  }

  // The client holding the id a Send frame names (find_recipient). A
  // sender's last recipient is remembered until a client enters or leaves:
  // a stream of datagrams to one peer looks it up once.
  Client* recipient(Client& from, std::span<const uint8_t> key) {
    if (from.last_to && from.last_to_epoch == clients_epoch_ &&
        std::equal(key.begin(), key.end(), from.last_to_key.begin()))
      return from.last_to;
    std::copy(key.begin(), key.end(), from.last_to_key.begin());
    from.last_to = find_recipient(from.last_to_key);
    from.last_to_epoch = clients_epoch_;
    return from.last_to;
  }

  void store_record(Client& client, std::span<const uint8_t> payload) {
    if (client.visitor) {
      log(LogLine("record_ignored").field("id", short_id(client.id)).field("detail", "a visitor publishes nothing here"));
      return;
    }
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    auto record = net::AddressRecord::verified(text, client.id);
    if (!record) {
      log(LogLine("record_ignored").field("id", short_id(client.id)).field("detail", record.error().message()));
      return;
    }
    auto verdict = records_.put(client.id, std::string(text), record->time_us, client.source, net::record_time_now());
    records_count_ = records_.size();
    if (verdict == RecordStore::Verdict::Stored && config_.record_listener)
      config_.record_listener->stored(client.id, std::string(text), record->time_us);
    if (verdict == RecordStore::Verdict::OutOfWindow)
      log(LogLine("record_ignored").field("id", short_id(client.id)).field("detail", "dated too far from the relay's clock"));
  }

  // Writes the whole queue at a time, from one buffer: the queue and the
  // buffer being written trade places, so both keep their capacity through
  // a transfer (and give it back when the client goes quiet).
  asio::awaitable<void> write_loop(Client& client) {
    std::vector<uint8_t> sending;
    while (!client.closed) {
      if (client.queue.empty()) {
        if (client.queue.capacity() > kKeptQueueBytes) client.queue = {};
        if (sending.capacity() > kKeptQueueBytes) sending = {};
        client.wake.expires_at(asio::steady_timer::time_point::max());
        client.writer_waiting = true;
        co_await client.wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        client.writer_waiting = false;
        continue;
      }
      sending.swap(client.queue);
      client.writing_since = std::chrono::steady_clock::now();
      if (co_await client.channel->write_all(sending)) co_return;
      client.writing_since = kNever;
      client.queued_bytes -= sending.size();
      client.queued_everywhere -= sending.size();
      sending.clear();
    }
  }

  // Drops a client that says nothing, and one that reads nothing: a write
  // stuck for as long means the client is not reading what it asked for.
  asio::awaitable<void> watchdog(Client& client) {
    uint64_t frames_seen = client.frames_heard;
    while (!client.closed) {
      co_await sleep_for(std::chrono::seconds(1));
      const auto now = std::chrono::steady_clock::now();
      if (client.frames_heard != frames_seen) {
        frames_seen = client.frames_heard;
        client.last_heard = now;  // heard within the last second
      }
      if (now - client.last_heard > config_.silence_limit) {
        log(LogLine("dropped").field("id", short_id(client.id)).field("reason", "silent"));
        client.abort();
        co_return;
      }
      if (client.writing_since != kNever && now - client.writing_since > config_.silence_limit) {
        log(LogLine("dropped").field("id", short_id(client.id)).field("reason", "not_reading"));
        client.abort();
        co_return;
      }
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  RelayServerConfig config_;
  std::optional<net::relay::TlsServerContext> tls_;
  std::vector<asio::ip::tcp::acceptor> acceptors_;
  asio::ip::udp::socket dns_socket_;
  asio::ip::tcp::acceptor dns_tcp_;
  asio::ip::udp::endpoint local_dns_;
  asio::ip::udp::socket probe_socket_;
  asio::ip::udp::endpoint local_probe_;
  bool stopped_ = false;
  // Before the clients: a client's destructor reports its queue to them.
  std::atomic<uint64_t> clients_count_{0}, pending_count_{0}, connections_count_{0}, records_count_{0},
      queued_bytes_{0}, forwarded_datagrams_{0}, forwarded_bytes_{0}, dropped_{0}, refused_{0}, dns_found_{0},
      dns_not_found_{0};
  std::array<std::atomic<uint64_t>, size_t(DropReason::Count)> dropped_by_{};
  std::array<std::atomic<uint64_t>, size_t(RefusalReason::Count)> refused_by_{};
  std::vector<std::string> names_;  // canonical URLs a login proof may name
  size_t connections_ = 0;
  std::unordered_map<net::relay::PeerKey, std::shared_ptr<Client>, net::relay::PeerKeyHash> clients_, visitors_;
  std::list<std::shared_ptr<Pending>> pending_;  // oldest first
  std::unordered_map<net::SourceKey, size_t, net::SourceKeyHash> pending_per_source_;
  RecordStore records_;
  uint64_t clients_epoch_ = 0;  // counts entries and departures (recipient)
  std::vector<Client*> to_write_;  // recipients of the read being handled
  Run run_;                        // the read's frames not yet written or queued
};

net::Result<std::unique_ptr<RelayServer>> RelayServer::start(asio::any_io_executor executor,
                                                             RelayServerConfig config) {
  auto impl = std::make_shared<RelayServerImpl>(executor, std::move(config));
  if (auto opened = impl->open(); !opened) return opened.error();
  impl->remember_dns_endpoint();
  impl->start();
  return std::unique_ptr<RelayServer>(new RelayServer(impl));
}

RelayServer::RelayServer(std::shared_ptr<RelayServerImpl> impl) : impl_(std::move(impl)) {}
RelayServer::~RelayServer() { stop(); }
std::vector<asio::ip::tcp::endpoint> RelayServer::tcp_endpoints() const { return impl_->tcp_endpoints(); }
void RelayServer::adopt(std::unique_ptr<net::relay::RelayChannel> channel, const asio::ip::tcp::endpoint& remote) {
  impl_->adopt(std::move(channel), remote);
}
std::optional<asio::ip::udp::endpoint> RelayServer::dns_endpoint() const { return impl_->dns_endpoint(); }
std::optional<asio::ip::udp::endpoint> RelayServer::probe_endpoint() const { return impl_->probe_endpoint(); }
RelayStats RelayServer::stats() const { return impl_->stats(); }
void RelayServer::stop() { impl_->stop(); }

}  // namespace tavorin::relay
