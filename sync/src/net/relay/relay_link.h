// RelayLink: the endpoint's side of relayed paths. It owns the home-relay
// client and the visits to other devices' home relays (relay_visits.h), and
// gives every remote endpoint reached through a relay a stand-in
// socket address, so that QUIC and the path layer treat a relayed path like
// any other address: datagrams "to" a stand-in address go to the relay
// addressed by the remote's id (our home relay, or the remote's own home
// when a dial named another), and datagrams any of these relays delivers
// arrive "from" the sender's stand-in address.
//
// It also keeps the device's address record published: signed afresh for
// every new home relay, and again whenever the direct or observed addresses
// change or the record is kRepublishAfter old (checked every kRecheckEvery).
// Observed addresses are where the home relay sees this device from: the
// address its relay connection comes from, with the QUIC socket's port (a
// router that keeps ports keeps that one too; the relay connection's own
// port is a TCP port nobody can dial QUIC at).
//
// Stand-in addresses are IPv6 addresses in a unique-local prefix that this
// endpoint never sends real packets to. Everything but start and close runs on
// the endpoint's strand, which is also where the handlers are called.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <functional>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/endpoint_id.h"
#include "net/peer_address.h"
#include "net/quic/timestamp.h"
#include "net/relay/relay_client.h"
#include "net/relay/relay_visits.h"
#include "net/relay/stand_ins.h"
#include "port/udp_socket.h"

namespace tavorin::net {

class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  struct Handlers {
    // A datagram from a remote endpoint, with its stand-in address and the
    // time it was read (one clock reading for a whole read's datagrams).
    std::function<void(const uint8_t* data, size_t size, const port::SockAddr& from, Timestamp now)> on_datagram;
    // After a run of on_datagram calls (the time to send what they caused).
    std::function<void()> after_datagrams;
    // The home relay was reached (its URL) or lost (nothing).
    std::function<void(const std::optional<std::string>& home)> on_home;
    // The direct addresses to publish.
    std::function<std::vector<IpAddr>()> direct_addresses;
    // The port of the endpoint's QUIC socket.
    uint16_t quic_port = 0;
    // Sends a mapping probe from the QUIC socket to the home relay's probe
    // address (net/relay/mapping_probe.h); the answer comes back through
    // observed_mapping.
    std::function<void(const IpAddr& relay_probe)> send_mapping_probe;
  };

  static std::shared_ptr<RelayLink> start(asio::strand<asio::any_io_executor> strand, const SecretKey& secret,
                                          std::vector<std::string> urls, std::string ca_file, Handlers handlers);
  // Closes the home client and every visit; `stopped`, if given, runs on
  // the link's strand once all their tasks have ended.
  void close(std::function<void()> stopped = {});

  // Devices the relay may introduce: beyond this many stand-in addresses the
  // least recently used one that no connection holds is forgotten (see
  // stand_ins.h), so neither a misbehaving relay nor a crowd of fresh keys
  // can grow the table or push out the devices we talk to.
  static constexpr size_t kMaxStandIns = 4096;
  static constexpr std::chrono::seconds kRecheckEvery{30};
  // Datagrams from visits waiting for the endpoint's strand.
  static constexpr size_t kMaxInboxBytes = 4 << 20;
  static constexpr size_t kKeptInboxBytes = 256 << 10;

  // The stand-in address of `id`, made on first use; nothing when every
  // entry is held by a connection.
  std::optional<port::SockAddr> address_of(const EndpointId& id);
  // The stand-in address of the sender of a relayed datagram; nothing when
  // its id is not a valid key, or when there is no room.
  std::optional<port::SockAddr> address_of_key(const relay::PeerKey& key);
  std::optional<port::SockAddr> address_of_key(const relay::PeerKey& key, StandIns::Clock::time_point now);
  // Keeps a stand-in address for as long as a connection uses it.
  StandIns::Lease lease(const port::SockAddr& address) { return stand_ins_.lease(address); }
  // Sends a run of `segment`-byte datagrams (the last may be shorter) to the
  // endpoint behind the stand-in address `to`.
  void send(const port::SockAddr& to, const uint8_t* data, size_t size, size_t segment);
  // Around the sends of one flush of the endpoint: they go to the home relay
  // together, at the end (RelayClient::start_batch).
  void start_batch() { client_->start_batch(); }
  void finish_batch() { client_->finish_batch(); }
  std::optional<std::string> home() const;
  // The canonical URL of the relay to visit to reach `address`: its home
  // relay, when it names one that is not ours; nothing otherwise.
  std::optional<std::string> visit_for(const PeerAddress& address) const;
  // Opens the visit to `url` (from visit_for); `ready` runs on the strand.
  void open_visit(const std::string& url, RelayVisits::Ready ready);
  // Datagrams to the stand-in `address` go through the relay `url` (from
  // visit_for) from now on.
  void route_via(const port::SockAddr& address, std::string url) { stand_ins_.set_via(address, std::move(url)); }
  size_t visits_open() const { return visits_->open_count(); }
  // The observed addresses the record carries now.
  std::vector<IpAddr> observed_addresses() const;
  // The home relay saw the QUIC socket's probe come from `seen` (the
  // router's mapping for it); the endpoint checked the answer.
  void observed_mapping(const IpAddr& seen);

 private:
  RelayLink(asio::strand<asio::any_io_executor> strand, const SecretKey& secret, Handlers handlers);

  void deliver_now(const relay::PeerKey& from, std::span<const uint8_t> datagram);
  void deliver();
  // The end of a run of deliveries (after_datagrams).
  void end_of_read();
  // The time of the read being delivered, read from the clock once per read.
  std::chrono::steady_clock::time_point read_time();
  void home_changed(const std::optional<std::string>& home);
  void publish_record(const std::string& home);
  void recheck_addresses();
  void observed_by_relay(const IpAddr& seen);
  void probe_at(const IpAddr& relay_probe);

  asio::strand<asio::any_io_executor> strand_;
  Handlers handlers_;
  // Datagrams from visits (each on a strand of its own), handed over in
  // runs: their bytes one after another in one buffer, so that a datagram
  // costs a copy and no allocation of its own.
  struct Inbox {
    struct Arrival {
      relay::PeerKey from;
      size_t at, size;
    };
    std::vector<Arrival> arrivals;
    std::vector<uint8_t> bytes;
    void clear() {
      arrivals.clear();
      bytes.clear();
    }
    void swap(Inbox& other) {
      arrivals.swap(other.arrivals);
      bytes.swap(other.bytes);
    }
  };
  std::mutex inbox_mutex_;
  Inbox inbox_, delivering_;
  size_t inbox_bytes_ = 0;
  bool delivery_posted_ = false;
  SecretKey secret_;
  asio::steady_timer recheck_;
  std::vector<IpAddr> published_direct_;
  std::vector<IpAddr> published_observed_;
  std::optional<asio::ip::address> seen_by_relay_;  // of the current relay connection
  std::optional<IpAddr> relay_probe_;               // where the home relay answers probes
  std::optional<IpAddr> mapping_;                   // the QUIC socket's, as the relay saw it
  std::chrono::steady_clock::time_point published_at_{};
  std::shared_ptr<RelayClient> client_;
  std::shared_ptr<RelayVisits> visits_;
  std::string home_canonical_;  // while online
  StandIns stand_ins_{kMaxStandIns};
  // Within one read: its time, and the last sender's stand-in address (a
  // busy read holds dozens of datagrams of one sender), valid while the
  // table's generation is unchanged.
  std::optional<std::chrono::steady_clock::time_point> read_time_;
  std::optional<relay::PeerKey> last_from_;
  port::SockAddr last_from_address_{};
  uint64_t last_from_generation_ = 0;
};

// True for addresses in the stand-in prefix.
inline bool is_relay_stand_in(const port::SockAddr& address) { return StandIns::is_stand_in(address); }

}  // namespace tavorin::net
