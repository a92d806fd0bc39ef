// The relay's address directory on its own: the window around the relay's
// clock, the latest arrival winning, and eviction by arrival order, overall
// and per publishing source.
#include "relay/record_store.h"

#include <gtest/gtest.h>

#include "net/lookup/address_record.h"
#include "testkit/net_loop.h"

namespace tavorin::relay {
namespace {

using namespace std::chrono;

net::EndpointId fresh_id() { return net::EndpointId::of_secret(testkit::random_secret()); }
// The port is fixed at 1, so sources in these tests differ only by address.
net::SourceKey from(const char* ip) { return net::source_of(port::SockAddr::from({asio::ip::make_address(ip), 1})); }
// Record times are unsigned microseconds: minutes(1) becomes 60000000. A negative duration would
// wrap to a huge value, so past times are written as now minus us(...).
constexpr uint64_t us(auto d) { return static_cast<uint64_t>(duration_cast<microseconds>(d).count()); }

TEST(RecordStoreTest, TakesOnlyRecordsDatedNearTheRelaysClock) {
  const uint64_t now = net::record_time_now();
  struct Case {
    const char* what;
    uint64_t time;
    bool stored;
  } cases[] = {
      {"now", now, true},
      {"a minute ahead", now + us(minutes(1)), true},
      {"an hour ahead", now + us(hours(1)), false},
      {"ten years ahead", now + us(hours(24 * 3650)), false},
      {"half its validity ago", now - us(net::kRecordValidity / 2), true},
      {"older than its validity", now - us(net::kRecordValidity + minutes(1)), false},
  };
  for (const auto& c : cases) {
    // A new store for each case, so neither limit nor an earlier record can affect the verdict.
    RecordStore store(10, 10);
    auto id = fresh_id();
    auto verdict = store.put(id, "r", c.time, from("192.0.2.1"), now);
    EXPECT_EQ(verdict == RecordStore::Verdict::Stored, c.stored) << c.what;
    // The lookup must agree with the verdict: a refused record leaves nothing behind to be found.
    EXPECT_EQ(store.find(id, now).has_value(), c.stored) << c.what;
  }
}

TEST(RecordStoreTest, LatestArrivalWinsAndStaleRecordsAreForgotten) {
  const uint64_t now = net::record_time_now();
  RecordStore store(10, 10);
  auto id = fresh_id();
  store.put(id, "later", now + 1000, from("192.0.2.1"), now);
  // Dated 1000 microseconds before the stored record but put after it, and from another source:
  // arrival decides, not the date or the publisher.
  store.put(id, "earlier but newer", now, from("198.51.100.7"), now);
  EXPECT_EQ(store.find(id, now), "earlier but newer");
  EXPECT_EQ(store.size(), 1u);
  // Staleness is judged by the time passed to the lookup, so no waiting is needed. The lookup
  // itself removes the record, which is why the size then falls to 0.
  EXPECT_FALSE(store.find(id, now + us(net::kRecordValidity + minutes(1))));
  EXPECT_EQ(store.size(), 0u);
}

TEST(RecordStoreTest, EvictsByArrivalOverallAndPerSource) {
  const uint64_t now = net::record_time_now();
  // Four records overall, two per source.
  RecordStore store(4, 2);
  auto honest = fresh_id();
  store.put(honest, "honest", now, from("192.0.2.1"), now);
  std::vector<net::EndpointId> flood;
  for (int i = 0; i < 10; ++i) {
    flood.push_back(fresh_id());
    // Dated ahead of the honest record, so eviction by date would show up as a different survivor.
    // From the third put on, each pushes out this source's oldest: flood[8] and flood[9] remain,
    // three records with the honest one.
    store.put(flood.back(), "flood", now + us(minutes(4)), from("203.0.113.9"), now);
  }
  EXPECT_TRUE(store.find(honest, now)) << "one source flushes only its own";
  EXPECT_FALSE(store.find(flood[7], now));
  EXPECT_TRUE(store.find(flood[8], now));
  EXPECT_TRUE(store.find(flood[9], now));
  // Full: the first to arrive goes.
  store.put(fresh_id(), "a", now, from("192.0.2.2"), now);
  // The record "a" was the fourth and filled the store; this fifth one pushes out the honest
  // record, now the earliest arrival.
  auto last = fresh_id();
  store.put(last, "b", now, from("192.0.2.3"), now);
  EXPECT_EQ(store.size(), 4u);
  EXPECT_FALSE(store.find(honest, now));
  EXPECT_TRUE(store.find(last, now));
}

}  // namespace
}  // namespace tavorin::relay

namespace tavorin::relay {
namespace {

// Whoever publishes the records elsewhere hears of every record that goes
// (evicted, stale), but not of one replaced by its own id's newer record.
TEST(RecordStoreTest, ReportsRecordsThatGoWithoutASuccessor) {
  std::vector<net::EndpointId> dropped;
  // The source limit of 10 is never reached, so only the overall limit of 2 evicts. The callback
  // holds a reference to the list, which is declared first so that it outlives the store.
  RecordStore store(2, 10, [&](const net::EndpointId& id) { dropped.push_back(id); });
  const uint64_t now = net::record_time_now();
  const auto a = fresh_id(), b = fresh_id(), c = fresh_id();
  (void)store.put(a, "a1", now, from("192.0.2.1"), now);
  (void)store.put(a, "a2", now, from("192.0.2.1"), now);
  EXPECT_TRUE(dropped.empty()) << "a replaced by its own newer record";
  (void)store.put(b, "b", now - us(net::kRecordValidity / 2), from("192.0.2.2"), now);
  (void)store.put(c, "c", now, from("192.0.2.3"), now);
  // b carries the older date, yet a goes, having arrived before it.
  EXPECT_EQ(dropped, std::vector<net::EndpointId>{a}) << "the oldest arrival evicted";
  // b was dated half a validity back, so at this time it is one and a half validities old; the
  // lookup drops it and reports it.
  EXPECT_FALSE(store.find(b, now + us(net::kRecordValidity)));
  EXPECT_EQ(dropped, (std::vector<net::EndpointId>{a, b})) << "stale when asked for";
}

}  // namespace
}  // namespace tavorin::relay
