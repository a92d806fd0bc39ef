/*
 * Gives callers a handle on an EndpointImpl, whose strand does the work while the caller's
 * coroutine waits for the result. bind constructs, opens and starts the implementation before any
 * handle exists. Connecting by id resolves the id to an address record, then goes on as connecting
 * by address does. Dropping the handle and calling close end in the same close of the
 * implementation, the first without waiting for it.
 */
#include "net/endpoint.h"

#include "net/endpoint_impl.h"
#include "runtime/on_strand.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tavorin::net {
namespace {

// The device's published address; with `keep_trying`, looks again every
// second until found or cancelled.
asio::awaitable<std::optional<PeerAddress>> find(std::shared_ptr<AddressLookup> lookup, EndpointId id,
                                                 bool keep_trying) {
  asio::steady_timer retry(co_await asio::this_coro::executor);
  while (true) {
    // A failed lookup is not reported as an error: it counts as not found, and leads to another
    // try or to nullopt.
    auto found = co_await lookup->lookup(id);
    if (found) co_return std::move(found).value();
    if (!keep_trying) co_return std::nullopt;
    retry.expires_after(std::chrono::seconds(1));
    // as_tuple delivers the wait's error as a value, so a cancelled timer ends the search with
    // nullopt instead of throwing.
    auto [ec] = co_await retry.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
  }
}

}  // namespace

Result<std::shared_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor executor, const SecretKey& secret,
                                                 std::vector<std::string> alpns, EndpointConfig config) {
  return bind(executor, secret, std::move(alpns), std::move(config), nullptr);
}

Result<std::shared_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor executor, const SecretKey& secret,
                                                 std::vector<std::string> alpns, EndpointConfig config,
                                                 std::unique_ptr<port::UdpSocket> socket) {
  auto impl = std::make_shared<EndpointImpl>(executor, secret, std::move(alpns), std::move(config));
  // open comes before start, and a failure returns here, so an implementation that could not open
  // is never started.
  if (auto opened = impl->open(std::move(socket)); !opened) return std::move(opened).error();
  impl->start();
  // The constructor is private, out of reach of make_shared, hence the plain new.
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

Endpoint::Endpoint(std::shared_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}

Endpoint::~Endpoint() {
  // The handler owns this copy, which keeps the implementation alive until the posted close has
  // run, after the handle itself is gone.
  auto impl = impl_;
  asio::post(impl->strand(), [impl] {
    // close wants a completion to call, but nobody waits for this one, so it ignores the result.
    auto done = runtime::Completion<bool>::wrap([](bool) {}, impl->strand());
    impl->close(std::move(done));
  });
}

const EndpointId& Endpoint::id() const { return impl_->id(); }
uint16_t Endpoint::port() const { return impl_->port(); }

PeerAddress Endpoint::address() const {
  std::vector<TransportAddr> addrs;
  // With no home relay the record simply lacks that entry and lists the direct addresses alone.
  if (auto home = impl_->home_relay()) addrs.emplace_back(std::in_place_type<RelayUrl>, RelayUrl{*home});
  for (const auto& ip : impl_->direct_addresses()) addrs.emplace_back(std::in_place_type<IpAddr>, ip);
  return PeerAddress(impl_->id(), std::move(addrs));
}

bool Endpoint::is_online() const { return impl_->online(); }
EndpointStats Endpoint::stats() const { return impl_->stats(); }

asio::awaitable<bool> Endpoint::wait_online() {
  // The lambda carries its own reference to the implementation, so the wait does not need the
  // handle to stay alive.
  auto impl = impl_;
  return runtime::on_strand<bool>(impl->strand(), [impl](auto done) { impl->wait_online(std::move(done)); });
}

namespace {

Result<Connection> as_connection(Result<ConnectionHold> hold) {
  if (!hold) return std::move(hold).error();
  return Connection(std::move(*hold));
}

}  // namespace

asio::awaitable<Result<Connection>> Endpoint::connect(const PeerAddress& address, std::string alpn) {
  auto impl = impl_;
  // The address is captured by value, so the work on the strand does not read the caller's
  // reference. The lambda is mutable because it moves the protocol name out.
  auto connecting = [impl, address, alpn = std::move(alpn)](auto done) mutable {
    impl->connect(address, std::move(alpn), std::move(done));
  };
  auto connected = co_await runtime::on_strand<Result<ConnectionHold>>(impl->strand(), std::move(connecting));
  co_return as_connection(std::move(connected));
}

asio::awaitable<Result<Connection>> Endpoint::connect(const EndpointId& id, std::string alpn) {
  auto impl = impl_;
  const auto& lookup = impl->lookup();
  // With neither a lookup nor a relay no attempt could succeed, so this fails at once instead of
  // waiting.
  if (!lookup && !impl->has_relay())
    co_return Error("no way to find device " + id.to_string() + ": no relay and no DNS origin configured");
  // Not published (yet): a device on our home relay can still be reached
  // through it by id alone; without a relay, keep looking.
  PeerAddress target(id);
  // When there is no lookup, the check above has made sure of a relay, and the target goes on as
  // the bare id.
  if (lookup) {
    auto found = co_await find(lookup, id, !impl->has_relay());
    if (found) target = std::move(*found);
  }
  auto connected = co_await connect(target, std::move(alpn));
  co_return connected;
}

asio::awaitable<Result<Connection>> Endpoint::accept() {
  auto impl = impl_;
  auto accepting = [impl](auto done) { impl->accept(std::move(done)); };
  auto accepted = co_await runtime::on_strand<Result<ConnectionHold>>(impl->strand(), std::move(accepting));
  co_return as_connection(std::move(accepted));
}

namespace {

asio::awaitable<bool> start_close(const std::shared_ptr<EndpointImpl>& impl) {
  return runtime::on_strand<bool>(impl->strand(), [impl](auto done) { impl->close(std::move(done)); });
}

// Holds the endpoint until its close is done.
asio::awaitable<void> close_and_wait(std::shared_ptr<EndpointImpl> impl) { co_await start_close(impl); }

}  // namespace

// This is a plain function on purpose of lifetime: the pointer is passed by value into the
// coroutine, which then owns it. A member coroutine would hold only this, and would dangle if the
// handle were destroyed during the wait.
asio::awaitable<void> Endpoint::close() { return close_and_wait(impl_); }

}  // namespace tavorin::net
