// tavorin-handshake-memory COUNT
// What one half-open incoming handshake costs an endpoint: binds an endpoint
// with its limits lifted to COUNT half-open connections and no Retry, sends it
// COUNT valid Initials from as many forged loopback sources
// (net/tests/initial_flood.h), and prints the heap in use and the resident
// memory it grew by, per half-open connection it holds. Run by
// sync/bench/initial_flood.sh; Linux.
#include <malloc.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "net/endpoint.h"
#include "net/tests/initial_flood.h"
#include "port/random_bytes.h"

namespace {

using namespace tavorin;

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tavorin-handshake-memory COUNT\n");
    return 2;
  }
  const auto count = static_cast<size_t>(std::atol(argv[1]));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  net::EndpointConfig config;
  config.incoming.half_open = count;
  config.incoming.half_open_per_source = count;
  config.incoming.retry_above = count;
  config.incoming.connections = count;
  config.incoming.connections_per_source = count;
  net::SecretKey secret;
  port::fill_random(secret);
  auto endpoint = net::Endpoint::bind(io.get_executor(), secret, {"tavorin/sync/1"}, config).value();
  net::testing::InitialFlood flood(endpoint->port(), endpoint->id(), {});
  flood.send(1, 1000);  // the first handshake's one-off costs are not per session
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t heap_before = heap_in_use(), resident_before = resident_bytes();
  const size_t held_before = endpoint->stats().half_open;

  flood.send(count, 1000, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t held = endpoint->stats().half_open - held_before;
  const double heap = static_cast<double>(heap_in_use() - heap_before);
  const double resident = static_cast<double>(resident_bytes() - resident_before);
  std::printf("half-open handshakes held: %zu of %zu Initials\n", held, count);
  if (held > 0) {
    std::printf("per half-open handshake: %.1f KiB of heap, %.1f KiB resident\n", heap / held / 1024,
                resident / held / 1024);
  }
  endpoint.reset();
  work.reset();
  io.stop();
  runner.join();
  return 0;
}
