#include "lib/share_handler.h"

#include "lib/sync_handler.h"
#include "net/join_handle.h"

namespace tavorin::sync {

namespace {

asio::awaitable<void> refuse_stream(net::BiStream stream) {
  (void)co_await stream.send.reset(kRefusalCode);
}

}  // namespace

asio::awaitable<void> ShareHandler::accept(net::Connection connection) const {
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    net::spawn_detached(refuse_stream(std::move(stream).value()));
  }
}

}  // namespace tavorin::sync
