// Two sync nodes that know nothing of each other but the other's id, finding
// each other through a running tavorin-relay: first through the relay alone,
// then through the address record the relay serves over DNS.
// Usage: relay_demo RELAY_URL DNS_HOST:PORT DNS_ORIGIN
#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <thread>

#include "lib/host_callbacks.h"
#include "lib/sync_node.h"

using namespace tavorin;

namespace {

class DemoProvider : public sync::SongProvider {
 public:
  explicit DemoProvider(std::string title) : title_(std::move(title)) {}
  std::vector<sync::SongEntry> catalog() override {
    sync::SongEntry e;
    e.song_id = "demo-1";
    e.title = title_;
    e.audio_hash = std::string(64, '0');
    return {e};
  }
  std::vector<sync::SourceEntry> sources() override { return {}; }
  std::optional<std::string> song_file(const std::string&) override { return std::nullopt; }
  bool is_allowed(const std::string&) override { return true; }
  std::optional<std::string> shared_song_file(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::string> song_details(const std::string&) override { return std::nullopt; }
  void log(const std::string&) override {}

 private:
  std::string title_;
};

// Runs `task` on `io` (run by the caller meanwhile) and gives its result.
template <class T>
T wait(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  auto keep = [](asio::awaitable<T> t, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(t));
  };
  auto future = asio::co_spawn(io, keep(std::move(task), result), asio::use_future);
  io.restart();
  io.run();
  future.get();
  return std::move(*result);
}

void wait(asio::io_context& io, asio::awaitable<void> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  future.get();
}

std::shared_ptr<sync::SyncNode> start(const char* title, const std::string& relay, const std::string& dns,
                                      const std::string& origin) {
  sync::SyncNode::Options options;
  options.endpoint.relay_urls = {relay};
  // Without a look-up the two stay on the relay (on one machine they would
  // otherwise punch through to a direct path at once).
  options.endpoint.punch_holes = !dns.empty();
  if (!dns.empty()) {
    options.endpoint.dns_server = dns;
    options.endpoint.dns_origin = origin;
  }
  net::SecretKey key;
  randombytes_buf(key.data(), key.size());
  auto node = sync::SyncNode::start(key, std::make_shared<DemoProvider>(title), options);
  if (!node) {
    std::fprintf(stderr, "relay_demo: %s\n", node.error().message().c_str());
    std::exit(1);
  }
  return *node;
}

bool round(asio::io_context& io, const char* heading, const std::string& relay, const std::string& dns,
           const std::string& origin) {
  std::printf("\n== %s\n", heading);
  auto a = start("a song on device A", relay, dns, origin);
  auto b = start("a song on device B", relay, dns, origin);
  const bool online = wait(io, a->wait_until_online(5)) && wait(io, b->wait_until_online(5));
  std::printf("both online through %s: %s\n", relay.c_str(), online ? "yes" : "no");
  std::printf("B is %s\nB's address: %s\n", b->node_id().c_str(), b->address().c_str());
  if (!dns.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the record land
  auto catalog = wait(io, a->fetch_catalog(b->node_id()));
  bool ok = catalog.ok();
  if (ok) {
    for (const auto& e : *catalog) std::printf("A fetched B's catalog by id alone: \"%s\"\n", e.title.c_str());
  } else {
    std::printf("A could not reach B: %s\n", catalog.error().message().c_str());
  }
  auto kind = wait(io, a->connection_kind(b->node_id()));
  // With a record the direct path takes over at the latest at the next probe.
  for (int i = 0; i < 50 && !dns.empty() && kind != "direct"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kind = wait(io, a->connection_kind(b->node_id()));
  }
  std::printf("connection_kind: %s\n", kind ? kind->c_str() : "none");
  wait(io, a->shutdown());
  wait(io, b->shutdown());
  return online && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: relay_demo RELAY_URL DNS_HOST:PORT DNS_ORIGIN\n");
    return 2;
  }
  asio::io_context io;
  bool ok = round(io, "by id alone, through the relay (no look-up)", argv[1], "", "");
  ok = round(io, "by id alone, with the relay's signed address records over DNS", argv[1], argv[2], argv[3]) && ok;
  return ok ? 0 : 1;
}
