/*
 * Gives devices reached over a relay made-up IPv6 addresses and finds the devices again from them.
 * Each entry is one node of a list kept in order of use, and two hash maps, by key and by index,
 * hold iterators into that list; moving a node keeps its iterators valid, so reordering never
 * touches the maps. The index is written into the address itself, so the way back decodes it and
 * looks it up. Lookups that take `now` count as use and move the entry to the back, while
 * set_via() and lease() leave the order alone.
 */
#include "net/relay/stand_ins.h"

#include <asio/ip/address_v6.hpp>
#include <cstring>

namespace tavorin::net {
namespace {

// fd74:6176:7265:6c61::/64, unique-local and never routed by us.
constexpr uint8_t kPrefix[8] = {0xfd, 0x74, 0x61, 0x76, 0x72, 0x65, 0x6c, 0x61};
constexpr uint16_t kStandInPort = 1;

// The index fills the last eight bytes, lowest byte last: 258 (0x0102) puts 1 in bytes[14] and 2
// in bytes[15].
port::SockAddr stand_in(uint64_t index) {
  asio::ip::address_v6::bytes_type bytes{};
  std::memcpy(bytes.data(), kPrefix, 8);
  for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<uint8_t>(index >> (8 * i));
  return port::SockAddr::from({asio::ip::address_v6(bytes), kStandInPort});
}

// Undoes stand_in(). It checks only the form of the address, so the index of a forgotten entry
// still decodes and callers must look it up.
std::optional<uint64_t> stand_in_index(const port::SockAddr& address) {
  const auto ep = address.to_endpoint();
  if (!ep.address().is_v6() || ep.port() != kStandInPort) return std::nullopt;
  const auto bytes = ep.address().to_v6().to_bytes();
  if (std::memcmp(bytes.data(), kPrefix, 8) != 0) return std::nullopt;
  uint64_t index = 0;
  for (int i = 8; i < 16; ++i) index = index << 8 | bytes[i];
  return index;
}

}  // namespace

bool StandIns::is_stand_in(const port::SockAddr& address) { return stand_in_index(address).has_value(); }

std::optional<port::SockAddr> StandIns::address_of(const EndpointId& id, Clock::time_point now) {
  if (auto known = by_key_.find(id.bytes()); known != by_key_.end()) {
    touch(known->second, now);
    return known->second->address;
  }
  // Comes before an index is taken, so a refusal changes neither the maps nor next_index_.
  if (!make_room(now)) return std::nullopt;
  const uint64_t index = next_index_++;
  order_.push_back({id, index, stand_in(index), now, {}, {}});
  auto entry = std::prev(order_.end());
  by_key_.emplace(id.bytes(), entry);
  by_index_.emplace(index, entry);
  return entry->address;
}

std::optional<port::SockAddr> StandIns::find(const relay::PeerKey& key, Clock::time_point now) {
  auto known = by_key_.find(key);
  if (known == by_key_.end()) return std::nullopt;
  touch(known->second, now);
  return known->second->address;
}

std::optional<EndpointId> StandIns::id_at(const port::SockAddr& address, Clock::time_point now) {
  auto route = route_at(address, now);
  if (!route) return std::nullopt;
  return route->id;
}

std::optional<StandIns::Route> StandIns::route_at(const port::SockAddr& address, Clock::time_point now) {
  auto index = stand_in_index(address);
  if (!index) return std::nullopt;
  auto found = by_index_.find(*index);
  if (found == by_index_.end()) return std::nullopt;
  touch(found->second, now);
  const auto& entry = *found->second;
  // `via` points into the entry itself: set_via() changes the string behind it and forget() frees
  // it.
  return Route{entry.id, entry.via.empty() ? nullptr : &entry.via};
}

void StandIns::set_via(const port::SockAddr& address, std::string via) {
  auto index = stand_in_index(address);
  if (!index) return;
  if (auto found = by_index_.find(*index); found != by_index_.end()) found->second->via = std::move(via);
}

StandIns::Lease StandIns::lease(const port::SockAddr& address) {
  auto index = stand_in_index(address);
  if (!index) return nullptr;
  auto found = by_index_.find(*index);
  if (found == by_index_.end()) return nullptr;
  // Holders of one entry share one token. The entry keeps only a weak pointer, so the last holder
  // to let go frees the entry for eviction without touching the table.
  if (auto held = found->second->lease.lock()) return held;
  Lease held = std::make_shared<char>(0);
  found->second->lease = held;
  return held;
}

void StandIns::touch(Order::iterator entry, Clock::time_point now) {
  entry->last_used = now;
  order_.splice(order_.end(), order_, entry);
}

bool StandIns::make_room(Clock::time_point now) {
  // Idle strangers go first, however much room there is.
  while (!order_.empty() && now - order_.front().last_used >= kIdle && order_.front().lease.expired())
    forget(order_.begin());
  if (by_key_.size() < capacity_) return true;
  // Then the least recently used entry that no connection holds; held ones
  // move to the back as they are passed, so each is passed once.
  for (size_t passed = 0, held = order_.size(); passed < held; ++passed) {
    // With the order A (leased), B, C in a full table, A moves to the back and B is forgotten,
    // which leaves C, A.
    auto oldest = order_.begin();
    if (oldest->lease.expired()) {
      forget(oldest);
      return true;
    }
    order_.splice(order_.end(), order_, oldest);
  }
  return false;
}

// The list node goes last, because both map keys are read from it.
void StandIns::forget(Order::iterator entry) {
  ++generation_;
  by_key_.erase(entry->id.bytes());
  by_index_.erase(entry->index);
  order_.erase(entry);
}

}  // namespace tavorin::net
