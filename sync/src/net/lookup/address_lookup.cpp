/*
 * Resolves a device id to an address by a DNS TXT query, with a cache in front. lookup() answers
 * from the cache or hands lookup_blocking() to the pool; that drives one c-ares channel with
 * select() until the callback has filled an Answer on its stack, then checks each text and caches
 * the newest good one. The mutex guards only the cache and is not held during the network
 * exchange.
 */
#include "net/lookup/address_lookup.h"

// ares.h brings the platform's select() and fd_set with it.
#include <ares.h>

#include "net/lookup/address_record.h"
#include "net/lookup/dns_txt.h"
#include "net/lookup/txt_answer.h"
#include "runtime/blocking.h"

namespace tavorin::net {
namespace {

bool cares_ready() {
  // The static runs c-ares' global initialisation once, even when several pool threads arrive
  // together; a failure is kept for the life of the process.
  static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ready;
}

struct Answer {
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::vector<std::string> texts;  // one per TXT record, its strings joined
};

void on_answer(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* answer = static_cast<Answer*>(arg);
  answer->done = true;
  answer->status = status;
  // On failure texts stays empty, so the lookup ends as kNoRecord.
  if (status != ARES_SUCCESS || alen < 0) return;
  answer->texts = txt_records(abuf, static_cast<size_t>(alen));
}

const Error kNoRecord("no address record for that device");

}  // namespace

std::shared_ptr<AddressLookup> AddressLookup::make(std::string dns_server, std::string origin) {
  return std::shared_ptr<AddressLookup>(new AddressLookup(std::move(dns_server), std::move(origin)));
}

AddressLookup::AddressLookup(std::string dns_server, std::string origin)
    : dns_server_(std::move(dns_server)), origin_(std::move(origin)) {}

asio::awaitable<Result<PeerAddress>> AddressLookup::lookup(EndpointId id) {
  if (auto hit = cached(id)) co_return *hit;
  // The closure holds a shared_ptr and its own copy of id, so the object outlives the pool job
  // even if the caller lets go of it.
  auto asking = [self = shared_from_this(), id] { return self->lookup_blocking(id); };
  Result<PeerAddress> found = co_await runtime::run_blocking(std::move(asking));
  co_return found;
}

Result<PeerAddress> AddressLookup::lookup_blocking(const EndpointId& id) {
  // Checked again because another lookup may have filled the cache while this one waited for a
  // pool thread.
  if (auto hit = cached(id)) return *hit;
  if (!cares_ready()) return Error("the DNS resolver could not start");
  ares_options options{};
  // EDNS announces room for answers above 512 bytes; without it c-ares
  // retries such answers over TCP, which the relay does not serve.
  options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_EDNS;
  options.ednspsz = 4096;
  options.timeout = 1000;
  options.tries = 2;
  ares_channel channel;
  if (ares_init_options(&channel, &options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_EDNSPSZ) != ARES_SUCCESS)
    return Error("the DNS resolver could not start");
  if (!dns_server_.empty() && ares_set_servers_ports_csv(channel, dns_server_.c_str()) != ARES_SUCCESS) {
    ares_destroy(channel);
    return Error("a DNS server address that is not host:port");
  }
  const std::string name = dns_label(id) + "." + origin_;
  Answer answer;
  ares_query(channel, name.c_str(), 1 /* IN */, kTypeTxt, on_answer, &answer);
  while (!answer.done) {
    fd_set readers, writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    const int nfds = ares_fds(channel, &readers, &writers);
    if (nfds == 0) break;
    timeval tv, *wait = ares_timeout(channel, nullptr, &tv);
    select(nfds, &readers, &writers, nullptr, wait);
    ares_process(channel, &readers, &writers);
  }
  // Destroying the channel calls on_answer for a query still pending, so `answer` has to be alive
  // here.
  ares_destroy(channel);

  // Of the records that verify and are fresh, the newest wins: an old copy,
  // however well signed, may name addresses the device left long ago.
  std::optional<AddressRecord> best;
  const uint64_t now = record_time_now();
  for (const auto& text : answer.texts) {
    auto record = AddressRecord::verified(text, id);
    if (record && record->fresh_at(now) && (!best || record->time_us > best->time_us)) best = std::move(*record);
  }
  if (!best) return kNoRecord;
  auto address = best->to_peer_address();
  remember(address);
  return address;
}

std::optional<PeerAddress> AddressLookup::cached(const EndpointId& id) {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return std::nullopt;
  if (it->second.second < std::chrono::steady_clock::now()) {
    cache_.erase(it);
    return std::nullopt;
  }
  return it->second.first;
}

void AddressLookup::remember(const PeerAddress& address) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (cache_.size() >= kCacheEntries) {
    std::erase_if(cache_, [&](const auto& e) { return e.second.second < now; });
    // Still full of live entries: the first in id order goes, since the map is sorted by id and
    // not by age.
    if (cache_.size() >= kCacheEntries) cache_.erase(cache_.begin());
  }
  cache_.insert_or_assign(address.id, std::pair(address, now + std::chrono::seconds(kRecordTtl)));
}

}  // namespace tavorin::net
