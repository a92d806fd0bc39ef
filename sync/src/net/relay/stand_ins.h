// StandIns: the devices an endpoint reaches through its relay, each with the
// stand-in address QUIC knows it by (see relay_link.h).
//
// Anyone on the relay can send us a datagram, and each new sender needs an
// entry, so the table is bounded: when it is full, the entry used least
// recently goes, and entries nobody has used for kIdle go first. An entry
// that a connection holds (a lease) is never forgotten, so no live
// connection loses its address. A forgotten sender that comes back gets a
// new address; an address is never given to another device.
//
// Not thread-safe: the endpoint's strand only.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/endpoint_id.h"
#include "net/relay/relay_protocol.h"
#include "port/sock_addr.h"

namespace tavorin::net {

class StandIns {
 public:
  using Clock = std::chrono::steady_clock;
  // Keeps an entry while it exists; any thread may drop it.
  using Lease = std::shared_ptr<const void>;
  static constexpr std::chrono::minutes kIdle{5};

  explicit StandIns(size_t capacity) : capacity_(capacity) {}

  // The stand-in address of `id`, made on first use (forgetting another
  // entry if the table is full); nothing when every entry is leased.
  std::optional<port::SockAddr> address_of(const EndpointId& id, Clock::time_point now);
  // The stand-in address of the device with this key, if it has one.
  std::optional<port::SockAddr> find(const relay::PeerKey& key, Clock::time_point now);
  // The device behind a stand-in address; nothing for any other address.
  std::optional<EndpointId> id_at(const port::SockAddr& address, Clock::time_point now);
  // The device behind a stand-in address and the relay it is reached
  // through when that is not our home relay (`via`, valid until the table
  // changes; null for the home relay).
  struct Route {
    EndpointId id;
    const std::string* via;
  };
  std::optional<Route> route_at(const port::SockAddr& address, Clock::time_point now);
  // Reaches the device at `address` through the relay `via` (a canonical
  // URL; empty for our home relay) from now on.
  void set_via(const port::SockAddr& address, std::string via);
  // Holds the entry of `address` (nothing for an unknown address).
  Lease lease(const port::SockAddr& address);
  size_t size() const { return by_key_.size(); }
  // Changes whenever an entry is forgotten: an address found before stays
  // the same device's while this does not change.
  uint64_t generation() const { return generation_; }

  // True for addresses in the stand-in prefix.
  static bool is_stand_in(const port::SockAddr& address);

 private:
  struct Entry {
    EndpointId id;
    uint64_t index;
    port::SockAddr address;
    Clock::time_point last_used;
    std::weak_ptr<const void> lease;
    std::string via;
  };
  using Order = std::list<Entry>;  // least recently used first

  void touch(Order::iterator entry, Clock::time_point now);
  // Makes room for one more entry; false when everything is leased.
  bool make_room(Clock::time_point now);
  void forget(Order::iterator entry);

  size_t capacity_;
  uint64_t next_index_ = 1;
  uint64_t generation_ = 0;
  Order order_;
  std::unordered_map<relay::PeerKey, Order::iterator, relay::PeerKeyHash> by_key_;
  std::unordered_map<uint64_t, Order::iterator> by_index_;
};

}  // namespace tavorin::net
