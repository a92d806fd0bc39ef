// Dials by id alone between two home networks behind NAT routers (run by
// punch.sh inside nat_topology.sh, in the first home network). For each
// router case and round: a fresh dialling endpoint connects to the serving
// device by its id (look-up, then the relay), reads a first byte, waits up
// to a few seconds for the path to turn direct, then reads MIB mebibytes.
// Cases alternate within each round, so relayed and direct transfers are
// measured under the same load. Prints one line per dial and a summary.
//
//   tavorin-punch-bench [ROUNDS [MIB]]
//   tavorin-punch-bench --serve      the serving device (second home network)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "net/endpoint.h"
#include "net/lookup/address_lookup.h"
#include "testkit/net_loop.h"

namespace {

using namespace tavorin;
using Clock = std::chrono::steady_clock;
// Measures how long a dial by id takes and how fast data moves over a relayed or a direct path.
// One binary plays both roles: the dialling process forks a copy of itself into the second
// network, reads that copy's id from a pipe, and stops it by closing the pipe to its standard
// input. For each round and case it sets both routers, then runs a dial on a new endpoint and
// loop. Both ends share a small request protocol, in which a stream carries a byte count one way
// and that many bytes back. A value of -1 marks a time or rate that was not obtained, and the
// medians drop it.
const std::string kAlpn = "tavorin/punch-bench/1";

// An unset variable reads as an empty string, since building a std::string from a null pointer is
// undefined.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

net::EndpointConfig config() {
  net::EndpointConfig c;
  std::istringstream urls(env("TAVORIN_NAT_RELAY_URLS"));
  // The list is split on whitespace, so "a b" gives two relay URLs and an unset variable gives
  // none.
  for (std::string url; urls >> url;) c.relay_urls.push_back(url);
  c.relay_ca_file = env("TAVORIN_NAT_RELAY_CA");
  c.dns_server = env("TAVORIN_NAT_DNS");
  c.dns_origin = env("TAVORIN_NAT_DNS_ORIGIN");
  return c;
}

// Each stream asks for an 8-byte big-endian count of bytes and gets them.
asio::awaitable<void> answer(net::BiStream s) {
  std::array<uint8_t, 8> ask{};
  if (!co_await s.recv.read_exact(ask)) co_return;
  uint64_t left = 0;
  // The first byte ends up highest: 00 00 00 00 04 00 00 00 becomes 0x04000000, which is 67108864
  // bytes or 64 MiB.
  for (uint8_t b : ask) left = left << 8 | b;
  std::vector<uint8_t> chunk(256 << 10, 0x5a);
  while (left > 0) {
    // The last piece is cut to what is left, so the count comes out exact: a request for 1 byte
    // sends 1 byte, not a whole 256 KiB chunk.
    const size_t n = std::min<uint64_t>(left, chunk.size());
    if (!co_await s.send.write_all({chunk.data(), n})) co_return;
    left -= n;
  }
  // The asker reads until the end of the stream, so without this its loop would go on waiting
  // after the last byte.
  co_await s.send.finish();
}

asio::awaitable<void> serve_connection(net::Connection c) {
  while (true) {
    auto s = co_await c.accept_bi();
    if (!s) co_return;
    // Streams are answered in their own coroutines, so a long transfer does not hold up the next
    // stream on the same connection.
    asio::co_spawn(co_await asio::this_coro::executor, answer(std::move(*s)), asio::detached);
  }
}

// The shared pointer is taken by value, which keeps the endpoint alive for as long as this
// coroutine's frame exists.
asio::awaitable<void> serve(std::shared_ptr<net::Endpoint> ep) {
  while (true) {
    auto c = co_await ep->accept();
    if (!c) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, serve_connection(std::move(*c)), asio::detached);
  }
}

int run_server() {
  testkit::Loop loop;
  auto ep = net::Endpoint::bind(loop.executor(), testkit::random_secret(), {kAlpn}, config());
  if (!ep) return 2;
  if (!loop.run((*ep)->wait_online())) return 3;
  // The dialler blocks on this line, so it goes out after the endpoint is online, and std::endl
  // flushes it because standard output is a pipe there.
  std::cout << (*ep)->id().to_string() << std::endl;
  asio::co_spawn(loop.executor(), serve(*ep), asio::detached);
  // Input is read and dropped just to keep the process alive; end of file, when the dialler closes
  // its end of the pipe, is the signal to shut down.
  for (std::string line; std::getline(std::cin, line);) {
  }
  loop.run((*ep)->close());
  return 0;
}

// Reads `bytes` on a fresh stream; seconds taken, or a negative on failure.
asio::awaitable<double> fetch(net::Connection& c, uint64_t bytes, double* first_byte = nullptr) {
  // The clock starts before the stream is opened, so opening it and sending the request count
  // towards both times.
  const auto start = Clock::now();
  auto s = co_await c.open_bi();
  if (!s) co_return -1;
  std::array<uint8_t, 8> ask{};
  // Most significant byte first, matching how answer() rebuilds the number: i = 0 shifts by 56 and
  // i = 7 by 0.
  for (int i = 0; i < 8; ++i) ask[i] = static_cast<uint8_t>(bytes >> (56 - 8 * i));
  if (!co_await s->send.write_all(ask)) co_return -1;
  std::vector<uint8_t> buffer(256 << 10);
  uint64_t got = 0;
  while (true) {
    auto n = co_await s->recv.read_some(buffer);
    if (!n) co_return -1;
    if (*n == 0) break;
    // Taken on the first non-empty read alone, as got is still 0 then; the value is in seconds,
    // and the caller's variable stays untouched if no data comes.
    if (got == 0 && first_byte) *first_byte = std::chrono::duration<double>(Clock::now() - start).count();
    got += *n;
  }
  // A stream that ends early or carries too much counts as a failure, so a short transfer can't
  // pass for a fast one.
  co_return got == bytes ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

struct Dial {
  double lookup_ms = -1, connect_ms = -1, first_byte_ms = -1, direct_ms = -1, mib_per_s = -1;
  bool direct = false;
};

// A failure to get online or to connect returns early with the fields measured so far, leaving the
// rest at -1.
Dial dial(const net::EndpointId& id, uint64_t mib) {
  Dial d;
  testkit::Loop loop;
  auto cfg = config();
  auto ep = net::Endpoint::bind(loop.executor(), testkit::random_secret(), {kAlpn}, cfg).value();
  if (!loop.run(ep->wait_online())) return d;
  auto lookup = net::AddressLookup::make(cfg.dns_server, cfg.dns_origin);
  const auto start = Clock::now();
  auto ms_since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  // The look-up is timed on its own, ahead of the dial, and its time is not part of connect_ms. A
  // failed look-up doesn't stop the dial.
  if (lookup->lookup_blocking(id)) d.lookup_ms = ms_since(start);
  const auto dialled = Clock::now();
  auto c = loop.run(ep->connect(id, kAlpn));
  if (!c) return d;
  d.connect_ms = ms_since(dialled);
  double first = -1;
  // The one-byte fetch counts from its own start, so the connect time is added: 80 ms to connect
  // and 0.02 s to the byte give 100 ms.
  if (loop.run(fetch(*c, 1, &first)) >= 0) d.first_byte_ms = d.connect_ms + first * 1000;
  // The path is polled every 10 ms for up to 7 seconds, so direct_ms can be about one step late.
  // It counts from the dial and includes the one-byte fetch, which runs first.
  for (auto until = Clock::now() + std::chrono::seconds(7); Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    if (c->path_kind() == net::PathKind::Direct) {
      d.direct = true;
      d.direct_ms = ms_since(dialled);
      break;
    }
  // The large transfer starts after the wait, so a path that turned direct in time carries it from
  // the start. The shift turns mebibytes into bytes: 64 << 20 is 67108864.
  const double seconds = loop.run(fetch(*c, mib << 20), std::chrono::seconds(300));
  if (seconds > 0) d.mib_per_s = static_cast<double>(mib) / seconds;
  c->close(0, "done");
  loop.run(ep->close());
  return d;
}

// The first argument names an environment variable that holds the process id whose network
// namespace is entered, not the id itself. A result other than 0 means the mode was not set.
int router_mode(const char* router, const std::string& mode) {
  return std::system(("nsenter -t " + env(router) + " -n sh " + env("TAVORIN_NAT_ROUTER_SCRIPT") + " " + mode).c_str());
}

// Works on its own copy, so the caller's order is kept. With an even count it takes the upper
// middle value: 10, 20, 30, 40 gives 30. With nothing left it returns -1.
double median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run_dialler(int rounds, uint64_t mib) {
  // The link is resolved here because nsenter runs the program later, and by then /proc/self/exe
  // would name nsenter itself.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string home2 = env("TAVORIN_NAT_HOME2");
  int in[2], out[2];
  if (home2.empty() || ::pipe(in) != 0 || ::pipe(out) != 0) return 2;
  const pid_t child = ::fork();
  // The child must drop its copy of in[1]; while it held one, the parent's close would not give it
  // end of file and the server would not stop.
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execlp("nsenter", "nsenter", "-t", home2.c_str(), "-n", self.c_str(), "--serve", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  FILE* from = ::fdopen(out[0], "r");
  char line[128] = {};
  // The parent has closed its copy of out[1], so a server that exits early gives end of file here
  // instead of a hang. At most 64 characters are parsed, which leaves out the newline after an id
  // of that length.
  auto id = from && std::fgets(line, sizeof line, from) ? net::EndpointId::parse(std::string(line, strnlen(line, 64)))
                                                        : net::Result<net::EndpointId>(net::Error("no id"));
  if (!id) {
    std::cerr << "the serving device did not come online\n";
    return 3;
  }
  // Its record reaches the directory shortly after it is online.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  struct Case {
    const char* name;
    const char* router1;
    const char* router2;
  };
  const Case cases[] = {{"ports kept", "cone", "cone"}, {"udp blocked", "blocked", "blocked"},
                        {"symmetric", "symmetric", "cone"}};
  std::map<std::string, std::vector<Dial>> results;
  for (int round = 0; round < rounds; ++round)
    for (const auto& c : cases) {
      // Both routers are set before each dial, since the previous case left them in its own mode.
      if (router_mode("TAVORIN_NAT_ROUTER1", c.router1) != 0 || router_mode("TAVORIN_NAT_ROUTER2", c.router2) != 0)
        return 4;
      const Dial d = dial(*id, mib);
      std::printf("dial %-12s lookup %6.1f ms  connect %6.1f ms  first byte %6.1f ms  %s  %6.1f MiB/s\n", c.name,
                  d.lookup_ms, d.connect_ms, d.first_byte_ms,
                  d.direct ? ("direct after " + std::to_string(static_cast<int>(d.direct_ms)) + " ms").c_str()
                           : "stayed relayed      ",
                  d.mib_per_s);
      // Flushed so that progress shows at once even when the output goes to a file or pipe.
      std::fflush(stdout);
      results[c.name].push_back(d);
    }
  ::close(in[1]);
  ::waitpid(child, nullptr, 0);

  std::vector<double> relayed, direct, to_direct, first_bytes, lookups;
  int direct_dials = 0, dials = 0;
  std::printf("\n");
  for (const auto& c : cases) {
    int n = 0;
    // A failed dial counts in the totals and lands among the relayed ones with -1, which median()
    // then drops.
    for (const auto& d : results[c.name]) {
      n += d.direct;
      ++dials;
      direct_dials += d.direct;
      (d.direct ? direct : relayed).push_back(d.mib_per_s);
      if (d.direct) to_direct.push_back(d.direct_ms);
      first_bytes.push_back(d.first_byte_ms);
      lookups.push_back(d.lookup_ms);
    }
    std::printf("%-12s %d of %zu dials ended direct\n", c.name, n, results[c.name].size());
  }
  std::printf("dials that ended direct: %d of %d\n", direct_dials, dials);
  std::printf("by id alone (median): look-up %.1f ms, first byte over the relay %.1f ms, direct path %.1f ms after the dial\n",
              median(lookups), median(first_bytes), median(to_direct));
  const double r = median(relayed), d = median(direct);
  std::printf("throughput %llu MiB (median): relayed %.1f MiB/s, direct %.1f MiB/s\n",
              static_cast<unsigned long long>(mib), r, d);
  // Needs a measured rate on both sides; 20 MiB/s relayed against 80 direct prints 0.25.
  if (r > 0 && d > 0) std::printf("ratio relayed/direct throughput: %.2f\n", r / d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--serve") return run_server();
  // Text that is not a number reads as 0, which the lower bound below raises to one round; the
  // same holds for the size.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  return run_dialler(std::max(rounds, 1), std::max<uint64_t>(mib, 1));
}
