// prefix_flood ADDRESS_JSON STREAMS [CONNECTIONS]: a hostile friend's device.
// It connects to the node at ADDRESS_JSON (a PeerAddress) on
// "tavorin/share/1", which any device may open, and on each of STREAMS
// streams per connection sends a frame header announcing 16 MiB and one
// byte of body, and no more. Prints "sent" once every stream has its five
// bytes, then holds the streams open until its standard input ends.
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "net/endpoint.h"
#include "runtime/runtime.h"

namespace {

using namespace tavorin;

constexpr uint8_t kAnnounces16MiB[] = {0x01, 0x00, 0x00, 0x00, '{'};

asio::awaitable<std::string> flood(std::shared_ptr<net::Endpoint> endpoint, net::PeerAddress to, int streams,
                                   int connections, std::vector<net::Connection>& held,
                                   std::vector<net::BiStream>& open) {
  for (int c = 0; c < connections; ++c) {
    auto connection = co_await endpoint->connect(to, "tavorin/share/1");
    if (!connection) co_return "connect: " + connection.error().message();
    for (int s = 0; s < streams; ++s) {
      auto stream = co_await connection->open_bi();
      if (!stream) co_return "open: " + stream.error().message();
      auto sent = co_await stream->send.write_all(kAnnounces16MiB);
      if (!sent) co_return "write: " + sent.error().message();
      open.push_back(std::move(stream).value());
    }
    held.push_back(*connection);
  }
  co_return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: prefix_flood ADDRESS_JSON STREAMS [CONNECTIONS]\n");
    return 2;
  }
  auto address = net::PeerAddress::from_json(argv[1]);
  if (!address) {
    std::fprintf(stderr, "prefix_flood: %s\n", address.error().message().c_str());
    return 2;
  }
  const int streams = std::atoi(argv[2]);
  const int connections = argc > 3 ? std::atoi(argv[3]) : 1;
  net::SecretKey key;
  randombytes_buf(key.data(), key.size());
  auto endpoint = net::Endpoint::bind(runtime::Runtime::get().executor(), key, {});
  if (!endpoint) {
    std::fprintf(stderr, "prefix_flood: %s\n", endpoint.error().message().c_str());
    return 1;
  }
  std::vector<net::Connection> held;
  std::vector<net::BiStream> open;
  std::string failure = asio::co_spawn(runtime::Runtime::get().executor(),
                                       flood(*endpoint, *address, streams, connections, held, open), asio::use_future)
                            .get();
  if (!failure.empty()) {
    std::fprintf(stderr, "prefix_flood: %s\n", failure.c_str());
    return 1;
  }
  std::printf("sent\n");
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  // The process ends with the streams open; the node sees the connection go.
  std::_Exit(0);
}
