/*
 * Turns a service id into a local port. start() binds the endpoint that all services share; the
 * first port() call for an id binds a listener, records its port and hands the listener to a
 * detached accept loop, and later calls only read the map. The address store is shared by pointer,
 * so add_service_address() also reaches loops already running.
 */
#include "service/service_link.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <utility>

#include "runtime/runtime.h"
#include "service/connection_slot.h"
#include "service/service_listener.h"

namespace tavorin::service {

sync::Result<net::SecretKey> ServiceLink::secret_key_from(std::span<const uint8_t> bytes) {
  net::SecretKey key;
  // Checked before the copy, which would write past the end of the fixed-size key if given 33
  // bytes.
  if (bytes.size() != key.size()) return sync::SyncError::failed("a secret key is 32 bytes");
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

sync::Result<std::shared_ptr<ServiceLink>> ServiceLink::start(const net::SecretKey& secret,
                                                              ServiceLinkOptions options) {
  // No protocols, and dial-only: the link never answers incoming
  // connections, and a stranger's first packet costs it nothing.
  net::EndpointConfig config = options.endpoint;
  config.dial_only = true;
  auto endpoint = net::Endpoint::bind(runtime::Runtime::get().executor(), secret, {}, config);
  if (!endpoint.ok()) return sync::failure_of(endpoint.error());
  return std::make_shared<ServiceLink>(std::move(endpoint).value(), std::move(options));
}

ServiceLink::ServiceLink(std::shared_ptr<net::Endpoint> endpoint, ServiceLinkOptions options)
    : endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      addresses_(std::make_shared<ServiceAddresses>()) {}

std::string ServiceLink::device_id() const { return endpoint_->id().to_string(); }

const net::Endpoint& ServiceLink::endpoint() const { return *endpoint_; }

asio::awaitable<sync::Result<uint16_t>> ServiceLink::port(net::EndpointId service) {
  // Held to the end, so a service never gets two listeners.
  auto guard = co_await ports_mutex_.scoped_lock();
  if (auto known = ports_.find(service); known != ports_.end()) co_return known->second;

  auto executor = runtime::Runtime::get().executor();
  auto listener = bind_local_listener(executor);
  // Returns before the map is touched, so the next call for this service tries to bind again.
  if (!listener.ok()) co_return sync::failure_of(listener.error());
  // Read now, because the listener is moved into the accept loop below.
  uint16_t port = listener->local_endpoint().port();

  ports_.emplace(service, port);
  // One slot per service: its tunnels share a cached connection, while the endpoint and addresses
  // are common to all services.
  ServiceRoute route{service, endpoint_, addresses_,
                     std::make_shared<ConnectionSlot>(options_.reuse_window, options_.connect_limit)};
  asio::co_spawn(executor, accept_loop(std::move(listener).value(), std::move(route)), asio::detached);
  co_return port;
}

sync::Result<void> ServiceLink::add_service_address(std::string_view address_json) {
  auto address = net::PeerAddress::from_json(address_json);
  // Parsing comes first, so a bad text leaves an earlier address in place.
  if (!address.ok()) return sync::failure_of(address.error());
  addresses_->put(std::move(address).value());
  return {};
}

}  // namespace tavorin::service
