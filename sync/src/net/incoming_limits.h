// Limits on what strangers may make an endpoint hold: connections still in
// their handshake, and connections per source.
//
// A source is where an incoming connection comes from as far as anyone can
// tell cheaply: an IPv4 address, an IPv6 /64 (one subscriber's network), or
// one device behind the relay (its stand-in address).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "net/keyed_hash.h"
#include "port/sock_addr.h"

namespace tavorin::net {

struct SourceKey {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;
  bool operator==(const SourceKey&) const = default;
};
struct SourceKeyHash {
  size_t operator()(const SourceKey& k) const noexcept { return keyed_hash({k.bytes.data(), k.size}); }
};

SourceKey source_of(const port::SockAddr& from);

// Entries in arrival order with counts per source. Adding to a full table,
// or from a source at its limit, pushes out the oldest entry (of that
// source, when the source is what is full), so a flood ages out its own
// entries and the newest arrivals always get a place. All operations are
// O(1) apart from a scan of one source's entries (at most max_per_source).
template <class Handle, class Hash = std::hash<Handle>>
class OldestFirst {
 public:
  OldestFirst(size_t max_total, size_t max_per_source) : max_total_(max_total), max_per_source_(max_per_source) {}

  // Adds `handle` (not yet present); returns the entry it pushed out, if any.
  std::optional<Handle> add(Handle handle, const SourceKey& source) {
    std::optional<Handle> out;
    auto& mine = per_source_[source];
    if (mine.size() >= max_per_source_) {
      out = (*mine.front()).handle;
    } else if (order_.size() >= max_total_) {
      out = order_.front().handle;
    }
    if (out) remove(*out);
    order_.push_back({handle, source});
    auto at = std::prev(order_.end());
    where_.emplace(std::move(handle), at);
    per_source_[source].push_back(at);
    return out;
  }

  // False when `handle` was not there.
  bool remove(const Handle& handle) {
    auto found = where_.find(handle);
    if (found == where_.end()) return false;
    auto at = found->second;
    auto group = per_source_.find(at->source);
    std::erase(group->second, at);
    if (group->second.empty()) per_source_.erase(group);
    where_.erase(found);
    order_.erase(at);
    return true;
  }

  void clear() {
    where_.clear();
    per_source_.clear();
    order_.clear();
  }
  bool contains(const Handle& handle) const { return where_.contains(handle); }
  size_t size() const { return order_.size(); }
  size_t count_from(const SourceKey& source) const {
    auto group = per_source_.find(source);
    return group == per_source_.end() ? 0 : group->second.size();
  }
  // Every handle, oldest first.
  std::vector<Handle> handles() const {
    std::vector<Handle> out;
    for (const auto& e : order_) out.push_back(e.handle);
    return out;
  }

 private:
  struct Entry {
    Handle handle;
    SourceKey source;
  };
  using Position = typename std::list<Entry>::iterator;

  size_t max_total_;
  size_t max_per_source_;
  std::list<Entry> order_;
  std::unordered_map<Handle, Position, Hash> where_;
  std::unordered_map<SourceKey, std::vector<Position>, SourceKeyHash> per_source_;
};

// Counts per source, with limits on each and on the total.
class SourceCounts {
 public:
  SourceCounts(size_t max_total, size_t max_per_source) : max_total_(max_total), max_per_source_(max_per_source) {}
  bool has_room(const SourceKey& source) const;
  void add(const SourceKey& source);
  void remove(const SourceKey& source);
  size_t total() const { return total_; }

 private:
  size_t max_total_;
  size_t max_per_source_;
  size_t total_ = 0;
  std::unordered_map<SourceKey, size_t, SourceKeyHash> counts_;
};

}  // namespace tavorin::net
