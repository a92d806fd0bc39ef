// The exports of ServiceLink.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/boundary.h"
#include "binding/builtin_preset.h"
#include "binding/buffer.h"
#include "binding/callback_handle.h"
#include "binding/codec.h"
#include "binding/future.h"
#include "net/endpoint_id.h"
#include "service/service_link.h"
#include "tavorin_sync/tavorin_sync_servicelink.h"

using namespace tavorin;
using namespace tavorin::binding;

// Named, not anonymous: the coroutine frames of the futures' templates hold
// these types.
namespace tavorin::binding::servicelink {

// What a ServiceLink handle points at. The link itself is shared with the
// tasks it starts, which outlive the handle.
struct ServiceLinkObject {
  std::shared_ptr<service::ServiceLink> link;
};
using LinkHandle = SharedHandle<ServiceLinkObject>;

// Like every endpoint started through the C interface, the link's finds
// services through the built-in preset's relays and look-up.
asio::awaitable<sync::Result<LinkHandle>> start_link(net::SecretKey secret) {
  service::ServiceLinkOptions options;
  options.endpoint = builtin_preset();
  auto link = service::ServiceLink::start(secret, options);
  if (!link.ok()) co_return std::move(link).error();
  co_return LinkHandle::make(ServiceLinkObject{std::move(link).value()});
}

asio::awaitable<sync::Result<uint16_t>> open_port(LinkHandle self, net::EndpointId service) {
  co_return co_await self->link->port(service);
}

}  // namespace tavorin::binding::servicelink

using namespace tavorin::binding::servicelink;

extern "C" {

uint64_t tavorin_sync_fn_constructor_servicelink_start(TavorinSyncBuffer secret_key) {
  OwnedBuffer key_arg(secret_key);
  return start_future<LinkHandle>(MethodErrors::Declared, [&] {
    auto bytes = lift_arg<std::vector<uint8_t>>("secret_key", key_arg.release());
    auto secret = std::make_shared<sync::Result<net::SecretKey>>(service::ServiceLink::secret_key_from(bytes));
    return AsyncWork<LinkHandle>{
        .check = [secret]() -> std::optional<sync::SyncError> {
          if (!secret->ok()) return secret->error();
          return std::nullopt;
        },
        .body = [secret] { return start_link(secret->value()); }};
  });
}

uint64_t tavorin_sync_fn_method_servicelink_port(uint64_t self, TavorinSyncBuffer service) {
  OwnedBuffer service_arg(service);
  return start_future<uint16_t>(MethodErrors::Declared, [&] {
    auto link = LinkHandle::take(self);
    auto text = lift_string_arg("service", service_arg.release());
    // Checked at the first poll, before anything runs on the runtime.
    auto id = std::make_shared<std::optional<net::EndpointId>>();
    if (auto parsed = net::EndpointId::parse(text); parsed.ok()) *id = parsed.value();
    return AsyncWork<uint16_t>{
        .check = [id]() -> std::optional<sync::SyncError> {
          if (!*id) return sync::SyncError::failed("not a device id");
          return std::nullopt;
        },
        .body = [link, id] { return open_port(link, **id); }};
  });
}

TavorinSyncBuffer tavorin_sync_fn_method_servicelink_device_id(uint64_t self, TavorinCallStatus* status) {
  return call_sync(status, [&] {
    auto link = LinkHandle::take(self);
    return lower_raw_string(link->link->device_id());
  });
}

void tavorin_sync_fn_method_servicelink_add_service_address(uint64_t self, TavorinSyncBuffer address,
                                                            TavorinCallStatus* status) {
  OwnedBuffer address_arg(address);
  call_sync(status, [&] {
    auto link = LinkHandle::take(self);
    auto json = lift_string_arg("address", address_arg.release());
    return link->link->add_service_address(json);
  });
}

// Only the count changes, as for every library object.
uint64_t tavorin_sync_fn_clone_servicelink(uint64_t handle) {
  retain_handle(handle);
  return handle;
}

void tavorin_sync_fn_free_servicelink(uint64_t handle, TavorinCallStatus* status) {
  call_sync(status, [&] { release_handle(handle); });
}

}  // extern "C"
