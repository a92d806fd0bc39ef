// RecordStore: the relay's address directory. It keeps the latest record each
// device published (only the device itself can publish for its id, over its
// authenticated connection, so the latest arrival is the one that counts),
// and only records whose time lies within a window around the relay's own
// clock, so a record dated years ahead can neither outlive honest ones nor
// lock its own device out.
//
// Bounded two ways, both by the relay's own arrival order: when the store is
// full the record that arrived first goes, and a publishing source (an IP
// address, an IPv6 /64) that holds its share loses its own oldest record,
// so one source with many keys cannot flush everyone else's. Every operation
// is O(1).
//
// `on_dropped` hears of each record that goes without a newer one of its
// id: evicted, or found stale.
//
// Not thread-safe: the relay's strand only.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/endpoint_id.h"
#include "net/incoming_limits.h"

namespace tavorin::relay {

class RecordStore {
 public:
  enum class Verdict { Stored, OutOfWindow };

  using DroppedFn = std::function<void(const net::EndpointId&)>;

  RecordStore(size_t max_records, size_t max_per_source, DroppedFn on_dropped = {})
      : max_records_(max_records), max_per_source_(max_per_source), on_dropped_(std::move(on_dropped)) {}

  // Stores `text` (already verified against `id`) as id's record, with the
  // time it carries, published from `source` at the relay's time `now_us`.
  Verdict put(const net::EndpointId& id, std::string text, uint64_t time_us, const net::SourceKey& source,
              uint64_t now_us);
  // id's record while it is fresh at `now_us`; a stale one is forgotten.
  std::optional<std::string> find(const net::EndpointId& id, uint64_t now_us);
  size_t size() const { return order_.size(); }

 private:
  struct Entry;
  using Order = std::list<Entry>;
  using SourceOrder = std::list<Order::iterator>;
  struct Entry {
    net::EndpointId id;
    std::string text;
    uint64_t time_us;
    net::SourceKey source;
    SourceOrder::iterator in_source;
  };

  void forget(Order::iterator entry);
  void drop(Order::iterator entry);

  size_t max_records_;
  size_t max_per_source_;
  DroppedFn on_dropped_;
  Order order_;  // arrival order, oldest first
  std::unordered_map<net::EndpointId, Order::iterator> by_id_;
  std::unordered_map<net::SourceKey, SourceOrder, net::SourceKeyHash> by_source_;
};

}  // namespace tavorin::relay
