#include "net/endpoint.h"

#include "net/endpoint_impl.h"
#include "net/on_strand.h"

namespace tavorin::net {

Result<std::shared_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor executor, const SecretKey& secret,
                                                 std::vector<std::string> alpns, EndpointConfig config) {
  auto impl = std::make_shared<EndpointImpl>(executor, secret, std::move(alpns), std::move(config));
  if (auto opened = impl->open(); !opened) return std::move(opened).error();
  impl->start();
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

Endpoint::Endpoint(std::shared_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}

Endpoint::~Endpoint() {
  auto impl = impl_;
  asio::post(impl->strand(), [impl] {
    auto done = Completion<bool>::wrap([](bool) {}, impl->strand());
    impl->close(std::move(done));
  });
}

const EndpointId& Endpoint::id() const { return impl_->id(); }
uint16_t Endpoint::port() const { return impl_->port(); }

PeerAddress Endpoint::address() const {
  PeerAddress address(impl_->id());
  for (const auto& ip : UdpSocket::interface_addresses()) {
    if (ip.is_v6() && !impl_->dual_stack()) continue;
    TransportAddr entry = IpAddr(ip, impl_->port());
    if (std::find(address.addrs.begin(), address.addrs.end(), entry) == address.addrs.end())
      address.addrs.push_back(std::move(entry));
  }
  return address;
}

bool Endpoint::is_online() const { return false; }

asio::awaitable<bool> Endpoint::wait_online() {
  auto impl = impl_;
  return on_strand<bool>(impl->strand(), [impl](auto done) { impl->wait_online(std::move(done)); });
}

asio::awaitable<Result<Connection>> Endpoint::connect(const PeerAddress& address, std::string alpn) {
  auto impl = impl_;
  return on_strand<Result<Connection>>(
      impl->strand(), [impl, address, alpn = std::move(alpn)](auto done) mutable {
        impl->connect(address, std::move(alpn), std::move(done));
      });
}

asio::awaitable<Result<Connection>> Endpoint::connect(const EndpointId& id, std::string alpn) {
  return connect(PeerAddress(id), std::move(alpn));
}

asio::awaitable<Result<Connection>> Endpoint::accept() {
  auto impl = impl_;
  return on_strand<Result<Connection>>(impl->strand(),
                                                   [impl](auto done) { impl->accept(std::move(done)); });
}

asio::awaitable<void> Endpoint::close() {
  auto impl = impl_;
  co_await on_strand<bool>(impl->strand(), [impl](auto done) { impl->close(std::move(done)); });
}

}  // namespace tavorin::net
