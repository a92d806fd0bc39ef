// One-way stream transfer between two endpoints on loopback, through the relay
// and then on the direct path, in the same run. Prints one line per path:
//   relay <bytes> <seconds> <MiB/s> <relay CPU seconds> <endpoints' CPU seconds> <sender's datagrams> <receiver's datagrams>
//   direct <bytes> <seconds> <MiB/s> <endpoints' CPU seconds> <sender's datagrams> <receiver's datagrams>
// The receiver's datagrams are mostly its acknowledgements. With
// RELAY_BENCH_ONLY=relayed (or direct) only that transfer runs (for profiles).
// The relay runs on a thread of its own, whose CPU time is measured; the
// endpoints' is the rest of the process's. With a certificate and key the
// relay speaks TLS (tls://localhost), else plain TCP.
// Usage: relay_bench [MIB [CERT KEY]]
#include <pthread.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <future>
#include <thread>

#include "net/endpoint.h"
#include "testkit/net_loop.h"
#include "relay/relay_server.h"

using namespace tavorin;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

const std::string kAlpn = "tavorin/bench/1";

// CPU time of all the process's threads together, the relay's included; -1 when the clock cannot
// be read. Seconds and nanoseconds are joined, so 2 s and 500000000 ns give 2.5.
double process_cpu_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads another thread's CPU clock through its handle, so the thread must not have been joined
// yet: main() takes both readings before relay_thread.join().
double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sends `total` bytes on one stream from `from` to `to`; seconds taken, or -1.
double transfer(testkit::Loop& loop, net::Endpoint& from, net::Endpoint& to, const net::PeerAddress& address,
                size_t total, net::PathKind expected) {
  // Both sides run at once in one loop.run(): accept() needs the dial to be under way and the dial
  // needs an answer, so running one to its end before starting the other could stall.
  auto [dialled, accepted] = loop.run(from.connect(address, kAlpn) && to.accept());
  if (!dialled || !accepted) {
    std::fprintf(stderr, "relay_bench: cannot connect\n");
    return -1;
  }
  if (dialled->path_kind() != expected) {
    std::fprintf(stderr, "relay_bench: not on the expected path\n");
    return -1;
  }
  const std::vector<uint8_t> chunk = testkit::pattern(1 << 20, 1);
  auto send = [&]() -> asio::awaitable<bool> {
    auto s = co_await dialled->open_bi();
    if (!s) co_return false;
    // Sends whole 1 MiB chunks, so total must be a multiple of 1 << 20, as main()'s mib << 20 is.
    // For a total of 1.5 MiB it would send 2 MiB and the comparison with received would fail.
    for (size_t at = 0; at < total; at += chunk.size())
      if (!co_await s->send.write_all(chunk)) co_return false;
    co_return (co_await s->send.finish()).ok();
  };
  auto receive = [&]() -> asio::awaitable<size_t> {
    auto s = co_await accepted->accept_bi();
    if (!s) co_return 0;
    std::vector<uint8_t> buffer(1 << 20);
    size_t have = 0;
    while (true) {
      auto n = co_await s->recv.read_some(buffer);
      // An error and the end of the stream both end the loop with the bytes so far; a transfer cut
      // short shows up as received != total below.
      if (!n || *n == 0) co_return have;
      have += *n;
    }
  };
  // Starts after the connection is up, so the handshake does not count towards the throughput.
  const auto started = std::chrono::steady_clock::now();
  auto [sent, received] = loop.run(send() && receive(), std::chrono::seconds(600));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!sent || received != total) {
    std::fprintf(stderr, "relay_bench: transfer failed (%zu of %zu bytes)\n", received, total);
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  // Text that is not a number leaves mib at 256, since from_chars writes nothing on failure;
  // digits before other text count, so 64x gives 64.
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), mib);
  const size_t total = mib << 20;

  asio::io_context relay_io;
  // Without the guard run() could return before the server has posted any work, and the relay's
  // thread would end at once.
  auto work = asio::make_work_guard(relay_io);
  std::thread relay_thread([&] { relay_io.run(); });
  pthread_setname_np(relay_thread.native_handle(), "relay");  // for profiles
  relay::RelayServerConfig config;
  config.listen = {{asio::ip::address_v4::loopback(), 0}};
  // TLS needs both files: with a certificate but no key argc is 3 and the relay stays on plain
  // TCP.
  const bool tls = argc > 3;
  if (tls) {
    config.cert_file = argv[2];
    config.key_file = argv[3];
  } else {
    config.plain_tcp = true;
  }
  auto server = relay::RelayServer::start(relay_io.get_executor(), config);
  if (!server) {
    std::fprintf(stderr, "relay_bench: %s\n", server.error().message().c_str());
    return 1;
  }
  const std::string url = (tls ? "tls://localhost:" : "tcp://127.0.0.1:") +
                          std::to_string((*server)->tcp_endpoints().front().port());

  testkit::Loop loop;
  net::EndpointConfig relayed;
  relayed.relay_urls = {url};
  relayed.punch_holes = false;  // on one machine the two would move to a direct path at once
  if (tls) relayed.relay_ca_file = argv[2];
  auto a = net::Endpoint::bind(loop.executor(), testkit::random_secret(), {}, relayed).value();
  auto b = net::Endpoint::bind(loop.executor(), testkit::random_secret(), {kAlpn}, relayed).value();
  for (int i = 0; i < 500 && !(a->is_online() && b->is_online()); ++i) std::this_thread::sleep_for(10ms);
  if (!a->is_online() || !b->is_online()) {
    std::fprintf(stderr, "relay_bench: endpoints did not come online\n");
    return 1;
  }

  // Going online has already sent datagrams, so the counts are taken as differences from here; the
  // connection's handshake is still included.
  const uint64_t a_before = a->stats().datagrams_sent, b_before = b->stats().datagrams_sent;
  const char* only_env = std::getenv("RELAY_BENCH_ONLY");
  const std::string_view only = only_env ? only_env : "";
  // An unset or unknown value runs both transfers, as each test only rules out the other's name.
  const bool relayed_path = only != "direct", direct = only != "relayed";
  const double cpu_before = thread_cpu_seconds(relay_thread.native_handle());
  const double all_before = process_cpu_seconds();
  // 0 stands for a transfer that was not asked for and -1 for one that failed, so the check before
  // printing tests for negative values only.
  const double relay_seconds =
      relayed_path
          ? transfer(loop, *a, *b, net::PeerAddress(b->id(), {net::RelayUrl{url}}), total, net::PathKind::Relay)
          : 0;
  const double relay_cpu = thread_cpu_seconds(relay_thread.native_handle()) - cpu_before;
  // What is left of the process's CPU time without the relay's thread: 5.0 s in all with 1.5 s on
  // the relay leaves 3.5 s for the endpoints.
  const double relayed_endpoints_cpu = process_cpu_seconds() - all_before - relay_cpu;
  const uint64_t relayed_sent = a->stats().datagrams_sent - a_before, relayed_acks = b->stats().datagrams_sent - b_before;
  const auto relay_stats = (*server)->stats();
  std::fprintf(stderr, "relay_bench: relay forwarded %llu datagrams, dropped %llu (%s %llu, %s %llu)\n",
               static_cast<unsigned long long>(relay_stats.forwarded_datagrams),
               static_cast<unsigned long long>(relay_stats.dropped_datagrams),
               std::string(relay::reason_name(relay::DropReason::NoRecipient)).c_str(),
               static_cast<unsigned long long>(relay_stats.dropped_by[size_t(relay::DropReason::NoRecipient)]),
               std::string(relay::reason_name(relay::DropReason::QueueFull)).c_str(),
               static_cast<unsigned long long>(relay_stats.dropped_by[size_t(relay::DropReason::QueueFull)]));
  // transfer() already checked the path at the start; this confirms that the relay forwarded at
  // least as many bytes as the payload has.
  if (relayed_path && relay_stats.forwarded_bytes < total) {
    std::fprintf(stderr, "relay_bench: the transfer did not go through the relay\n");
    return 1;
  }

  auto c = net::Endpoint::bind(loop.executor(), testkit::random_secret(), {}).value();
  auto d = net::Endpoint::bind(loop.executor(), testkit::random_secret(), {kAlpn}).value();
  // This difference covers the whole process, so whatever the relay's thread does meanwhile counts
  // as the endpoints' here.
  const double direct_before = process_cpu_seconds();
  const double direct_seconds =
      direct ? transfer(loop, *c, *d, testkit::loopback_address(*d), total, net::PathKind::Direct) : 0;
  const double direct_endpoints_cpu = process_cpu_seconds() - direct_before;
  const uint64_t direct_sent = c->stats().datagrams_sent, direct_acks = d->stats().datagrams_sent;

  loop.run(a->close());
  loop.run(b->close());
  loop.run(c->close());
  loop.run(d->close());
  (*server)->stop();
  // Only once the guard is gone can run() return when its work is done; joining before this would
  // block for good.
  work.reset();
  relay_thread.join();
  if (relay_seconds < 0 || direct_seconds < 0) return 1;
  const double mibs = static_cast<double>(mib);
  if (relayed_path)
    std::printf("relay %zu %.3f %.1f %.3f %.3f %llu %llu\n", total, relay_seconds, mibs / relay_seconds, relay_cpu,
              relayed_endpoints_cpu, static_cast<unsigned long long>(relayed_sent),
              static_cast<unsigned long long>(relayed_acks));
  if (direct)
    std::printf("direct %zu %.3f %.1f %.3f %llu %llu\n", total, direct_seconds, mibs / direct_seconds,
                direct_endpoints_cpu, static_cast<unsigned long long>(direct_sent),
                static_cast<unsigned long long>(direct_acks));
  return 0;
}
