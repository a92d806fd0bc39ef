/*
 * Keeps each record in an arrival-ordered list, with one index by id and one by source pointing
 * into it. put() clears the id's old record, makes room under both limits, then links the new
 * entry into all three; find() drops a record that has gone stale. Removal goes through forget(),
 * and drop() adds the callback.
 */
#include "relay/record_store.h"

#include "net/lookup/address_record.h"

namespace tavorin::relay {
namespace {

// The record's time is within the window the look-up side accepts.
bool in_window(uint64_t time_us, uint64_t now_us) {
  net::AddressRecord probe;
  probe.time_us = time_us;
  return probe.fresh_at(now_us);
}

}  // namespace

RecordStore::Verdict RecordStore::put(const net::EndpointId& id, std::string text, uint64_t time_us,
                                      const net::SourceKey& source, uint64_t now_us) {
  if (!in_window(time_us, now_us)) return Verdict::OutOfWindow;
  // Goes before the limits are checked, so a republish at a full share evicts nobody, and without
  // the callback, since a newer record follows.
  if (auto known = by_id_.find(id); known != by_id_.end()) forget(known->second);
  auto& mine = by_source_[source];
  if (mine.size() >= max_per_source_) drop(mine.front());
  if (order_.size() >= max_records_) drop(order_.begin());
  auto& group = by_source_[source];  // forget() may have erased the group
  order_.push_back({id, std::move(text), time_us, source, {}});
  auto entry = std::prev(order_.end());
  group.push_back(entry);
  entry->in_source = std::prev(group.end());
  by_id_.emplace(id, entry);
  return Verdict::Stored;
}

std::optional<std::string> RecordStore::find(const net::EndpointId& id, uint64_t now_us) {
  auto known = by_id_.find(id);
  if (known == by_id_.end()) return std::nullopt;
  if (!in_window(known->second->time_us, now_us)) {
    drop(known->second);
    return std::nullopt;
  }
  return known->second->text;
}

void RecordStore::drop(Order::iterator entry) {
  // Copied first, because forget() destroys the entry.
  const net::EndpointId id = entry->id;
  forget(entry);
  if (on_dropped_) on_dropped_(id);
}

void RecordStore::forget(Order::iterator entry) {
  auto group = by_source_.find(entry->source);
  group->second.erase(entry->in_source);
  if (group->second.empty()) by_source_.erase(group);
  by_id_.erase(entry->id);
  order_.erase(entry);
}

}  // namespace tavorin::relay
