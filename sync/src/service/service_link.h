// ServiceLink: this device's way to reach services on the peer network that
// are known only by their endpoint id. For each service it opens a TCP port on
// 127.0.0.1; every connection a local client makes to it is carried to the
// service on a stream of a QUIC connection with ALPN "DUMBPIPEV0".
//
// The link has its own endpoint, made from the device's service key, which
// accepts no protocols: it only dials out. Listeners, accept loops, tunnels
// and cached connections are tasks and objects of the node runtime, each
// holding its own reference to the endpoint; they outlive the link object and
// end only with the process. A service's port is never closed or reused.
//
// Thread-safe: every method may be called from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "lib/sync_error.h"
#include "runtime/async_mutex.h"
#include "net/endpoint.h"
#include "net/endpoint_id.h"
#include "service/constants.h"
#include "service/service_addresses.h"

namespace tavorin::service {

struct ServiceLinkOptions {
  // Relays and address look-up: the same as the sync node's endpoint.
  net::EndpointConfig endpoint;
  // Tests shorten these; the exported interface keeps the defaults.
  std::chrono::steady_clock::duration reuse_window = kReuseWindow;
  std::chrono::steady_clock::duration connect_limit = kConnectLimit;
};

class ServiceLink {
 public:
  // The 32 bytes of a secret key, or Failed "a secret key is 32 bytes".
  static sync::Result<net::SecretKey> secret_key_from(std::span<const uint8_t> bytes);

  // Binds the link's endpoint on the node runtime; a failure carries the
  // endpoint layer's text. Both maps start empty.
  static sync::Result<std::shared_ptr<ServiceLink>> start(const net::SecretKey& secret,
                                                          ServiceLinkOptions options = {});

  // The text form of the link's endpoint id, which services see.
  std::string device_id() const;
  // The link's endpoint (its port and counters), for tests and tools.
  const net::Endpoint& endpoint() const;

  // The local port whose connections reach `service`. The first call for a
  // service binds its listener and starts its accept loop; every later call,
  // concurrent ones included, gets the same port. If the listener cannot be
  // bound the call fails with the system's text and nothing is recorded.
  asio::awaitable<sync::Result<uint16_t>> port(net::EndpointId service);

  // Stores a service's full address (PeerAddress JSON) for the tunnels started
  // after this call. Bad JSON fails with the parser's text and changes nothing.
  sync::Result<void> add_service_address(std::string_view address_json);

  ServiceLink(std::shared_ptr<net::Endpoint> endpoint, ServiceLinkOptions options);

 private:
  std::shared_ptr<net::Endpoint> endpoint_;
  ServiceLinkOptions options_;
  std::shared_ptr<ServiceAddresses> addresses_;
  runtime::AsyncMutex ports_mutex_;
  std::map<net::EndpointId, uint16_t> ports_;
};

}  // namespace tavorin::service
