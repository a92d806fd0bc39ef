// RelayClient: this endpoint's connection to its home relay.
//
// It tries the configured relay URLs in order; the first that accepts this
// device's key becomes the home relay, and while connected and authenticated
// to it the endpoint is online. When the connection drops it starts over with
// the first URL, waiting between failed rounds with exponential back-off
// (kFirstBackoff doubling to kMaxBackoff). The last published address record
// is sent again after every reconnection.
//
// URLs: "tcp://host:port" (plain TCP, accepted only for loopback addresses:
// tests and local demos) or "tls://host:port" (TLS, the relay's certificate
// checked against the system's trust store, or the authorities in `ca_file`,
// and the host name).
//
// Outgoing datagrams wait in a queue bounded to kMaxQueuedBytes; beyond that,
// or while offline, they are dropped like lost UDP packets (QUIC recovers).
// Handlers run on the client's strand; every method may be called from any
// thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/endpoint_id.h"
#include "net/peer_address.h"
#include "net/relay/relay_channel.h"
#include "net/relay/relay_url.h"

namespace tavorin::net {

struct RelayClientHandlers {
  // `from` is the sender's id as the relay gave it, not yet checked to be a key.
  std::function<void(const relay::PeerKey& from, std::span<const uint8_t> datagram)> on_datagram;
  // Called with the home relay's URL when authenticated, with nothing when
  // the connection to it is lost.
  std::function<void(const std::optional<std::string>& home)> on_home;
  // The address the home relay sees this device's connection come from.
  std::function<void(const IpAddr& seen)> on_observed;
  // Where the home relay answers mapping probes (net/relay/mapping_probe.h).
  std::function<void(const IpAddr& probe_here)> on_probe_at;
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  // How a relay URL is reached: by default over TCP or TLS as the URL says;
  // tests and fuzzing give a channel of their own.
  using Dialer = std::function<asio::awaitable<Result<std::unique_ptr<relay::RelayChannel>>>(const std::string& url)>;

  static constexpr std::chrono::milliseconds kFirstBackoff{200};
  static constexpr std::chrono::milliseconds kMaxBackoff{5000};
  static constexpr std::chrono::seconds kPingEvery{10};
  static constexpr std::chrono::seconds kSilenceLimit{30};
  static constexpr size_t kMaxQueuedBytes = 4 << 20;

  static std::shared_ptr<RelayClient> start(asio::any_io_executor executor, const SecretKey& secret,
                                            std::vector<std::string> urls, RelayClientHandlers handlers,
                                            std::string ca_file = {}, Dialer dialer = {});
  ~RelayClient();

  // Queues a datagram for `to` through the home relay.
  void send(const EndpointId& to, std::span<const uint8_t> datagram);
  // Queues a run of `segment`-byte datagrams (the last may be shorter) for
  // `to` as one entry, to leave in one write: what a GSO batch becomes.
  void send_run(const EndpointId& to, std::span<const uint8_t> data, size_t segment);
  // Publishes this text as the device's address record, now and after every
  // reconnection.
  void publish(std::string record_text);
  std::optional<std::string> home() const;
  // Disconnects for good.
  void close();

 private:
  RelayClient(asio::any_io_executor executor, const SecretKey& secret, std::vector<std::string> urls,
              RelayClientHandlers handlers);
  asio::awaitable<void> run();
  asio::awaitable<Result<std::unique_ptr<relay::RelayChannel>>> dial(const std::string& url);
  asio::awaitable<Result<void>> authenticate(relay::RelayChannel& channel, const std::string& url);
  asio::awaitable<void> session(relay::RelayChannel& channel, const std::string& url);
  asio::awaitable<void> read_loop(relay::RelayChannel& channel);
  asio::awaitable<void> write_loop(relay::RelayChannel& channel);
  asio::awaitable<void> watchdog(relay::RelayChannel& channel);
  void enqueue(std::vector<uint8_t> frame, bool control);
  void answer_ping(std::span<const uint8_t> payload);
  void set_home(std::optional<std::string> home);

  asio::strand<asio::any_io_executor> strand_;
  SecretKey secret_;
  EndpointId id_;
  std::vector<std::string> urls_;
  RelayClientHandlers handlers_;
  std::string ca_file_;
  Dialer dialer_;
  asio::steady_timer wake_;  // the writer waits on it
  std::chrono::steady_clock::time_point last_heard_;

  mutable std::mutex mutex_;  // guards everything below
  bool closed_ = false;
  bool connected_ = false;
  std::optional<std::string> home_;
  std::optional<std::string> record_;
  bool record_sent_ = false;
  std::deque<std::vector<uint8_t>> queue_;
  size_t queued_bytes_ = 0;
  bool writer_waiting_ = false;
  relay::RelayChannel* channel_ = nullptr;
};

}  // namespace tavorin::net
