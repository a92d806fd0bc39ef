/*
 * Binds one endpoint and uses it both ways: the route task accepts connections and spawns a
 * serving task for each known protocol in answers_, while the fetch calls send requests out
 * through peers_. The node shares table_ and book_ with peers_, so connection_kind() looks up the
 * connections made there and add_peer_address() supplies it with addresses. Whichever of
 * shutdown() and the destructor first sets shut_down_ closes the endpoint, and that closing is
 * what ends route's loop.
 */
#include "lib/sync_node.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "lib/fetch_lists.h"
#include "lib/protocols.h"
#include "lib/share_handler.h"
#include "lib/sync_handler.h"
#include "runtime/runtime.h"

namespace tavorin::sync {

using namespace asio::experimental::awaitable_operators;

namespace {

// The handlers are shared by every connection task they serve.
template <class Handler>
asio::awaitable<void> serve(std::shared_ptr<const Handler> handler, net::Connection connection) {
  // The handler pointer lives in this coroutine's frame, so the handler outlasts a suspended
  // accept() even after route has ended and dropped its own reference.
  co_await handler->accept(std::move(connection));
}

// Hands accepted connections to the handler of their protocol until the
// endpoint closes; each connection's task runs in `answers`.
asio::awaitable<void> route(std::shared_ptr<net::Endpoint> endpoint, std::shared_ptr<const SyncHandler> sync,
                            std::shared_ptr<const ShareHandler> share, std::shared_ptr<runtime::TaskGroup> answers) {
  for (;;) {
    auto accepted = co_await endpoint->accept();
    if (!accepted) co_return;
    if (accepted->alpn() == kSyncProtocol) {
      answers->spawn(serve(sync, std::move(accepted).value()));
    } else if (accepted->alpn() == kShareProtocol) {
      answers->spawn(serve(share, std::move(accepted).value()));
    }
  }
}

// Takes the endpoint by value because the destructor starts this detached, and the node is gone
// before close() is done.
asio::awaitable<void> close_endpoint(std::shared_ptr<net::Endpoint> endpoint) { co_await endpoint->close(); }

}  // namespace

std::optional<SyncError> SyncNode::check_secret_key(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return SyncError::failed("a secret key is 32 bytes");
  return std::nullopt;
}

Result<std::shared_ptr<SyncNode>> SyncNode::start(std::span<const std::uint8_t> secret_key,
                                                  std::shared_ptr<SongProvider> provider, Options options) {
  // Must come before the copy below, which has no bound of its own and writes as many bytes as
  // secret_key holds.
  if (auto refused = check_secret_key(secret_key)) return *refused;
  net::SecretKey key;
  std::copy(secret_key.begin(), secret_key.end(), key.begin());
  auto endpoint = net::Endpoint::bind(runtime::Runtime::get().executor(), key, {kSyncProtocol, kShareProtocol},
                                      options.endpoint);
  if (!endpoint) return failure_of(endpoint.error());

  AsyncSongProvider asker(std::move(provider));
  std::shared_ptr<SyncNode> node(new SyncNode(std::move(endpoint).value(), asker, std::move(options)));
  // Both handlers answer song requests; they share what is known of songs' hashes.
  auto hashes = std::make_shared<HashCache>();
  // The router is given the endpoint, the handlers and the task group but not the node: a
  // reference to the node here would keep the destructor from running while the router does.
  node->router_.emplace(runtime::spawn(route(node->endpoint_,
                                             std::make_shared<const SyncHandler>(asker, node->answers_, hashes),
                                             std::make_shared<const ShareHandler>(asker, node->answers_, hashes),
                                             node->answers_)));
  return node;
}

// peers_ is declared after endpoint_, table_ and book_, so they are built before it uses them. It
// reads the member endpoint_ because the parameter has already been moved from.
SyncNode::SyncNode(std::shared_ptr<net::Endpoint> endpoint, AsyncSongProvider provider, Options options)
    : endpoint_(std::move(endpoint)),
      provider_(std::move(provider)),
      shutdown_limit_(options.shutdown_limit),
      peers_(endpoint_, table_, book_, {.connect = options.connect_limit, .inactivity = options.inactivity_limit}) {}

SyncNode::~SyncNode() {
  // The router holds the endpoint until the endpoint closes; close it
  // without waiting so that both go.
  if (!shut_down_.exchange(true)) runtime::spawn_detached(close_endpoint(endpoint_));
}

std::string SyncNode::node_id() const { return endpoint_->id().to_string(); }

std::string SyncNode::address() const {
  try {
    return endpoint_->address().to_json();
  } catch (...) {
    return {};
  }
}

// Text that doesn't parse leaves the book unchanged.
Result<void> SyncNode::add_peer_address(const std::string& json) {
  auto address = net::PeerAddress::from_json(json);
  if (!address) return failure_of(address.error());
  book_->insert(std::move(address).value());
  return Result<void>();
}

asio::awaitable<std::optional<std::string>> SyncNode::connection_kind(std::string peer) {
  auto id = net::EndpointId::parse(peer);
  if (!id) co_return std::nullopt;
  for (const char* protocol : {kSyncProtocol, kShareProtocol}) {
    auto connection = table_->find({*id, protocol});
    if (!connection) continue;
    // The first connection found decides, sync before share: a sync connection without a path
    // gives none even if a share connection is direct.
    switch (connection->path_kind()) {
      case net::PathKind::Relay: co_return "relay";
      case net::PathKind::Direct: co_return "direct";
      case net::PathKind::None: co_return std::nullopt;
    }
  }
  co_return std::nullopt;
}

asio::awaitable<bool> SyncNode::wait_until_online(std::uint32_t seconds) {
  if (endpoint_->is_online()) co_return true;
  if (seconds == 0) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
  // Whichever wait ends first cancels the other. Index 0 is the endpoint's wait, whose own result
  // must also be true; index 1 means the time ran out.
  auto first = co_await (endpoint_->wait_online() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0 && std::get<0>(first);
}

asio::awaitable<void> SyncNode::shutdown() {
  // A second caller returns here without waiting, even while the first is still closing.
  if (shut_down_.exchange(true)) co_return;
  try {
    co_await endpoint_->close();
    // Closing ends the accept loop; joining it before the wait below means route can add no more
    // connection tasks to answers_.
    if (router_) co_await router_->join();
    // Closing the endpoint failed every stream; answers waiting on the host
    // end once it answers, or are cut off from it here.
    co_await answers_->wait_until_idle(shutdown_limit_);
  } catch (...) {
    // Going off the network cannot fail.
  }
  // Outside the try, so it also runs when a step above threw, and last, so answers that end within
  // the limit can still reach the host.
  provider_.fall_silent();
}

asio::awaitable<Result<std::vector<SongEntry>>> SyncNode::fetch_catalog(std::string peer) {
  // The sync:: is needed: inside the class the bare name finds the members and hides the free
  // function.
  co_return co_await sync::fetch_catalog(peers_, std::move(peer));
}

// The visitor is held by reference across suspensions, so the caller must keep it alive until the
// coroutine ends; peer is the coroutine's own copy.
asio::awaitable<Result<void>> SyncNode::fetch_catalog(std::string peer, CatalogVisitor& visitor) {
  co_return co_await sync::fetch_catalog(peers_, std::move(peer), visitor);
}

asio::awaitable<Result<std::string>> SyncNode::fetch_details(std::string peer, std::string song_id) {
  co_return co_await sync::fetch_details(peers_, std::move(peer), std::move(song_id));
}

asio::awaitable<Result<std::vector<SourceEntry>>> SyncNode::fetch_sources(std::string peer) {
  co_return co_await sync::fetch_sources(peers_, std::move(peer));
}

}  // namespace tavorin::sync
