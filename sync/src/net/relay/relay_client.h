// RelayClient: this endpoint's connection to its home relay, or a visit to
// another device's home relay.
//
// Home (start): at start it logs in at every configured relay at once and
// the quickest to accept becomes home (home_relay_choice.h says what is
// timed and how the home stays stable); while connected and authenticated
// to it the endpoint is online. When the connection drops it connects to the
// same relay again, and moves to the next best only when the home stays
// unreachable for `move_home_after`. Failed rounds are followed by
// exponential back-off (kFirstBackoff doubling to kMaxBackoff). The last
// published address record is sent again after every reconnection.
//
// Visit (visit): one login, as a visitor, at one relay, to reach devices
// whose home it is; nothing is published there and the relay keeps any
// home login of this device apart. It is not made again: when the login
// fails (on_failed says why) or the connection ends (on_home with nothing),
// the client is done, and the owner opens a new one when it needs it.
// Datagrams sent while the login is under way wait in the queue.
//
// URLs: "tcp://host:port" (plain TCP, accepted only for loopback addresses:
// tests and local demos) or "tls://host:port" (TLS, the relay's certificate
// checked against the system's trust store, or the authorities in `ca_file`,
// and the host name).
//
// Outgoing datagrams wait in a queue bounded to kMaxQueuedBytes; beyond that,
// or while offline, they are dropped like lost UDP packets (QUIC recovers).
// The queue is one buffer of frames written where they are made: a datagram
// is copied once on its way to the socket. Handlers run on the client's
// strand (given to start(), or made on the executor given); every method may
// be called from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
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
#include "net/relay/home_relay_choice.h"
#include "net/relay/relay_channel.h"
#include "net/relay/relay_frame_reader.h"
#include "net/relay/relay_url.h"

namespace tavorin::net {

struct RelayClientHandlers {
  // `from` is the sender's id as the relay gave it, not yet checked to be a key.
  // `datagram` points into the client's read buffer: valid during the call.
  std::function<void(const relay::PeerKey& from, std::span<const uint8_t> datagram)> on_datagram;
  // Called with the home relay's URL when authenticated, with nothing when
  // the connection to it is lost.
  std::function<void(const std::optional<std::string>& home)> on_home;
  // The address the home relay sees this device's connection come from.
  std::function<void(const IpAddr& seen)> on_observed;
  // Where the home relay answers mapping probes (net/relay/mapping_probe.h).
  std::function<void(const IpAddr& probe_here)> on_probe_at;
  // A visit's login failed: why, for the dial that wanted it.
  std::function<void(const std::string& why)> on_failed = nullptr;
  // After the datagrams of one read (the time to act on them all).
  std::function<void()> after_datagrams = nullptr;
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
  // Reads joined into one batch for the endpoint when bytes keep coming.
  static constexpr size_t kReadRounds = 4;
  // What the queue keeps of a burst's buffer once the link is quiet.
  static constexpr size_t kKeptQueueBytes = 512 << 10;
  // A home unreachable for this long is given up for the next best relay.
  static constexpr std::chrono::milliseconds kMoveHomeAfter{10000};
  // The longest a dial, TLS handshake or login may take.
  static constexpr std::chrono::seconds kDialLimit{5};

  struct Options {
    std::string ca_file;  // see above; empty for the system's trust store
    Dialer dialer;        // empty for TCP or TLS as the URL says
    std::chrono::milliseconds move_home_after = kMoveHomeAfter;
  };

  static std::shared_ptr<RelayClient> start(asio::any_io_executor executor, const SecretKey& secret,
                                            std::vector<std::string> urls, RelayClientHandlers handlers,
                                            std::string ca_file = {}, Dialer dialer = {});
  static std::shared_ptr<RelayClient> start(asio::any_io_executor executor, const SecretKey& secret,
                                            std::vector<std::string> urls, RelayClientHandlers handlers,
                                            Options options);
  // On that strand itself, e.g. its endpoint's: datagrams then reach the
  // endpoint, and its packets the relay, without a hop between strands.
  static std::shared_ptr<RelayClient> start(asio::strand<asio::any_io_executor> strand, const SecretKey& secret,
                                            std::vector<std::string> urls, RelayClientHandlers handlers,
                                            Options options);
  static std::shared_ptr<RelayClient> visit(asio::any_io_executor executor, const SecretKey& secret, std::string url,
                                            RelayClientHandlers handlers, Options options);
  ~RelayClient();

  // Queues a datagram for `to` through the relay.
  void send(const EndpointId& to, std::span<const uint8_t> datagram);
  // Queues a run of `segment`-byte datagrams (the last may be shorter) for
  // `to` as one entry, to leave in one write: what a GSO batch becomes.
  void send_run(const EndpointId& to, std::span<const uint8_t> data, size_t segment);
  // On the client's strand: the datagrams sent from this strand until
  // finish_batch() go to the relay together, then. finish_batch() hands
  // them to the kernel at once, without a wait, when nothing else is being
  // written (no wake-up of the writer, no hop through the strand's queue);
  // what the kernel does not take is left to the writer.
  void start_batch() { batching_ = true; }
  void finish_batch();
  // Publishes this text as the device's address record, now and after every
  // reconnection.
  void publish(std::string record_text);
  // The relay's URL while authenticated to it (for a visit too).
  std::optional<std::string> home() const;
  // Disconnects for good. `stopped`, if given, runs on the client's strand
  // once every task of the client has ended.
  void close(std::function<void()> stopped = {});

 private:
  using Channel = std::unique_ptr<relay::RelayChannel>;
  // Logins still running when the first relay accepted: their channels are
  // closed as they come in.
  struct Measuring;

  RelayClient(asio::strand<asio::any_io_executor> strand, const SecretKey& secret, std::vector<std::string> urls,
              RelayClientHandlers handlers, Options options, bool visitor);
  bool is_closed() const;
  bool in_batch() const;
  // Starts `task` on the strand, counted until it ends.
  void spawn(asio::awaitable<void> task);
  void task_ended();
  asio::awaitable<void> run();
  asio::awaitable<void> run_visit();
  // Every relay at once; the quickest to accept, with its channel.
  asio::awaitable<std::optional<std::pair<size_t, Channel>>> measure_all();
  static asio::awaitable<void> measure(std::shared_ptr<RelayClient> self, std::shared_ptr<Measuring> round,
                                       size_t index);
  // Dials, then logs in, within kDialLimit each.
  asio::awaitable<Result<Channel>> login(const std::string& url);
  // Home: from `home` connected to its end.
  asio::awaitable<void> serve(Channel channel, const std::string& url);
  asio::awaitable<Result<Channel>> dial(const std::string& url);
  // The relay host's addresses; a closing client stops waiting for them.
  asio::awaitable<Result<asio::ip::tcp::resolver::results_type>> resolve(const std::string& host,
                                                                          const std::string& port);
  // Waits `duration`, or less if the client closes meanwhile: false then.
  asio::awaitable<bool> pause(std::chrono::steady_clock::duration duration);
  // Returns once the client is closed.
  asio::awaitable<void> until_closed();
  asio::awaitable<Result<void>> authenticate(relay::RelayChannel& channel, const std::string& url);
  asio::awaitable<void> session(relay::RelayChannel& channel, const std::string& url);
  asio::awaitable<void> read_loop(relay::RelayChannel& channel);
  bool take_frame(const relay::FrameView& frame);
  asio::awaitable<void> write_loop(relay::RelayChannel& channel);
  asio::awaitable<void> watchdog(relay::RelayChannel& channel);
  // Queues a control frame (Ping, Pong), written before datagrams.
  void enqueue_control(std::vector<uint8_t> frame);
  // After frames were queued: wakes the writer if it waits.
  void wake_writer(bool waiting);
  void clear_queue();  // with mutex_ held
  void answer_ping(std::span<const uint8_t> payload);
  void set_home(std::optional<std::string> home);

  asio::strand<asio::any_io_executor> strand_;
  SecretKey secret_;
  EndpointId id_;
  std::vector<std::string> urls_;
  RelayClientHandlers handlers_;
  Options options_;
  bool visitor_;
  HomeRelayChoice choice_;
  asio::steady_timer wake_;      // the writer waits on it
  asio::steady_timer progress_;  // the first login of a round waits on it
  asio::steady_timer closing_;   // expires when the client closes
  std::chrono::steady_clock::time_point last_heard_;
  size_t tasks_ = 0;  // on the strand, as are the waiters for their end
  bool batching_ = false, batch_sent_ = false;  // on the strand (start_batch)
  std::vector<uint8_t> batch_;  // the batch being written by finish_batch
  std::vector<std::function<void()>> on_stopped_;

  mutable std::mutex mutex_;  // guards everything below
  bool closed_ = false;
  bool connected_ = false;
  bool opening_ = false;  // a visit's login under way: sends wait for it
  std::optional<std::string> home_;
  std::optional<std::string> record_;
  bool record_sent_ = false;
  std::deque<std::vector<uint8_t>> control_;
  std::vector<uint8_t> outgoing_;  // Send frames, back to back
  size_t queued_bytes_ = 0;        // of both
  bool writer_waiting_ = false;
  relay::RelayChannel* channel_ = nullptr;
};

}  // namespace tavorin::net
