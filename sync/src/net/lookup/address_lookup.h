// AddressLookup: finds a device's address by its id alone, asking a DNS server
// for the TXT record "<dns_label(id)>.<origin>" with c-ares. A record is used
// only when its signature verifies against the id asked for and it is fresh
// (AddressRecord::fresh_at); a forged or stale one is ignored as if absent. Found addresses are cached for kRecordTtl seconds
// (bounded to kCacheEntries devices); failures are not cached, so a device that
// has just come online is found on the next try.
//
// The DNS exchange is blocking inside c-ares and runs on the runtime's
// blocking pool; lookup() may be awaited from any executor, concurrently.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/endpoint_id.h"
#include "net/error.h"
#include "net/peer_address.h"

namespace tavorin::net {

class AddressLookup : public std::enable_shared_from_this<AddressLookup> {
 public:
  static constexpr size_t kCacheEntries = 256;

  // `dns_server` is "host:port" ("127.0.0.1:5353", "[::1]:53"), or empty for
  // the system's resolver configuration; `origin` the zone the records live in.
  static std::shared_ptr<AddressLookup> make(std::string dns_server, std::string origin);

  // The device's verified address. Fails with "no address record for that
  // device" when nothing (or nothing that verifies) was found.
  asio::awaitable<Result<PeerAddress>> lookup(EndpointId id);
  // The blocking form, for the blocking pool and for tests.
  Result<PeerAddress> lookup_blocking(const EndpointId& id);

 private:
  AddressLookup(std::string dns_server, std::string origin);
  std::optional<PeerAddress> cached(const EndpointId& id);
  void remember(const PeerAddress& address);

  std::string dns_server_;
  std::string origin_;
  std::mutex mutex_;
  std::map<EndpointId, std::pair<PeerAddress, std::chrono::steady_clock::time_point>> cache_;
};

}  // namespace tavorin::net
