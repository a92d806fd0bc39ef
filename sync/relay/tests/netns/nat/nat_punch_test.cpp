// Two sync nodes in different home networks, each behind its own NAT router
// (nat_topology.sh runs this program in the first home network): the
// fetching node knows only the other's id, finds it through the directory
// (named, which the relays publish to by DNS UPDATE), fetches a song through
// a relay, and ends on a direct path through both routers where they allow
// it. A table of router modes: both routers keep ports (direct), UDP
// forwarding blocked (the song still arrives, over the relay) and one router
// with random ports (symmetric NAT: back on the relay, cleanly); each with
// both nodes at home on the first relay, and with each node at home on a
// relay of its own, where the fetcher reaches the other by visiting that
// one's home relay.
//
// The serving node runs in the second home network as a child process: this
// program started with --serve-song FILE RELAY_URL.
#include <gtest/gtest.h>

#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "lib/fetch_song.h"
#include "lib/sync_node.h"
#include "net/lookup/address_lookup.h"
#include "relay/tests/one_file_provider.h"
#include "testkit/net_loop.h"

namespace tavorin::relay::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSyncProtocol = "tavorin/sync/1";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The relay nat_topology.sh started as number `index` (0, 1, ...): its URL
// and its log.
std::string relay_url(size_t index) {
  auto urls = words(env("TAVORIN_NAT_RELAY_URLS"));
  return index < urls.size() ? urls[index] : std::string();
}
std::string relay_log(size_t index) {
  auto logs = words(env("TAVORIN_NAT_RELAY_LOGS"));
  return index < logs.size() ? logs[index] : std::string();
}

// Whether a relay's log says the device `id` logged in there as a visitor
// (the log names devices by the first 16 digits of their id).
bool visit_logged(size_t relay, const std::string& id) {
  std::ifstream log(relay_log(relay));
  const std::string visit = "visiting id=" + id.substr(0, 16) + " ";
  for (std::string line; std::getline(log, line);)
    if (line.starts_with(visit)) return true;
  return false;
}

// What nat_topology.sh tells us; the node's one relay is `relay`.
sync::SyncNode::Options node_options(const std::string& relay) {
  sync::SyncNode::Options options;
  options.endpoint.relay_urls = {relay};
  options.endpoint.relay_ca_file = env("TAVORIN_NAT_RELAY_CA");
  options.endpoint.dns_server = env("TAVORIN_NAT_DNS");
  options.endpoint.dns_origin = env("TAVORIN_NAT_DNS_ORIGIN");
  return options;
}

int router_mode(const char* router_pid_variable, const std::string& mode) {
  const std::string command = "nsenter -t " + env(router_pid_variable) + " -n sh " + env("TAVORIN_NAT_ROUTER_SCRIPT") +
                              " " + mode;
  return std::system(command.c_str());
}

// The serving node in the second home network: prints its id once online,
// serves until its standard input ends.
int serve_song(const std::string& file, const std::string& relay) {
  testkit::Loop loop;
  auto node =
      sync::SyncNode::start(testkit::random_secret(), std::make_shared<OneFileProvider>(file), node_options(relay));
  if (!node) return 2;
  if (!loop.run((*node)->wait_until_online(10))) return 3;
  std::cout << (*node)->node_id() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  loop.run((*node)->shutdown());
  return 0;
}

// The child serving node, with pipes to its standard input and output.
class ServingNode {
 public:
  ServingNode(const std::string& song, const std::string& relay) {
    // Everything the child needs is made before the fork: it only execs.
    const std::string target = env("TAVORIN_NAT_HOME2");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("nsenter", "nsenter", "-t", target.c_str(), "-n", self.c_str(), "--serve-song", song.c_str(),
               relay.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* from = ::fdopen(out[0], "r");
    char line[128] = {};
    if (from && std::fgets(line, sizeof line, from)) id_ = std::string(line, strnlen(line, 64));
    if (from) std::fclose(from);
  }
  ~ServingNode() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  const std::string& id() const { return id_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string id_;
};

struct NatCase {
  const char* name;
  const char* router1;
  const char* router2;
  // The serving node's home relay (index in the topology's list); the
  // fetcher's is always the first.
  size_t serving_relay;
  bool direct;
};

class NatPunchTest : public ::testing::TestWithParam<NatCase> {};

TEST_P(NatPunchTest, SongByIdAloneEndsOnTheExpectedPath) {
  const NatCase& c = GetParam();
  ASSERT_FALSE(env("TAVORIN_NAT_HOME2").empty()) << "run through nat_topology.sh";
  ASSERT_EQ(router_mode("TAVORIN_NAT_ROUTER1", c.router1), 0);
  ASSERT_EQ(router_mode("TAVORIN_NAT_ROUTER2", c.router2), 0);

  const fs::path dir = fs::temp_directory_path() / ("tavorin-nat-" + std::to_string(::getpid()) + "-" + c.name);
  fs::create_directories(dir);
  const std::string song = (dir / "song.flac").string(), dest = (dir / "copy.flac").string();
  std::vector<char> bytes(16 << 20);
  randombytes_buf(bytes.data(), bytes.size());
  std::ofstream(song, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  const std::string fetching_relay = relay_url(0), serving_relay = relay_url(c.serving_relay);
  ASSERT_FALSE(serving_relay.empty()) << "the topology has too few relays";
  ServingNode serving(song, serving_relay);
  ASSERT_EQ(serving.id().size(), 64u) << "the serving node did not come online";
  testkit::Loop loop;
  auto options = node_options(fetching_relay);
  auto fetcher =
      sync::SyncNode::start(testkit::random_secret(), std::make_shared<OneFileProvider>(""), options).value();
  ASSERT_TRUE(loop.run(fetcher->wait_until_online(10)));
  // The serving node's record reaches the directory shortly after it is online.
  auto lookup = net::AddressLookup::make(options.endpoint.dns_server, options.endpoint.dns_origin);
  const auto id = net::EndpointId::parse(serving.id()).value();
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i) {
    found = static_cast<bool>(lookup->lookup_blocking(id));
    if (!found) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(found) << "no record in the directory";

  auto kind_now = [&] {
    auto p = std::make_shared<std::promise<std::optional<std::string>>>();
    auto f = p->get_future();
    asio::co_spawn(loop.executor(), fetcher->connection_kind(serving.id()),
                   [p](std::exception_ptr, std::optional<std::string> k) { p->set_value(std::move(k)); });
    return f.get();
  };
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> direct_after;
  auto progress = [&](uint64_t, uint64_t) {
    if (!direct_after && kind_now() == "direct") direct_after = std::chrono::steady_clock::now() - start;
  };
  auto fetched = loop.run(sync::fetch_song(fetcher, kSyncProtocol, serving.id(), "s1", dest, progress), 120s);
  ASSERT_TRUE(fetched) << fetched.error().message();
  std::ifstream copy(dest, std::ios::binary);
  std::vector<char> got((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == bytes) << "the song arrived changed";

  // Punching has had its few seconds once this loop ends either way.
  std::optional<std::string> kind;
  for (auto until = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < until;) {
    kind = kind_now();
    if (kind == "direct" && !direct_after) direct_after = std::chrono::steady_clock::now() - start;
    if (c.direct && kind == "direct") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(kind, c.direct ? "direct" : "relay");
  // Through the serving node's home relay, not the fetcher's own.
  if (serving_relay != fetching_relay) {
    EXPECT_TRUE(visit_logged(c.serving_relay, fetcher->node_id())) << "the fetcher did not visit the other's relay";
  }
  std::cout << c.name << ": dials ended direct " << (kind == "direct" ? 1 : 0) << "/1";
  if (direct_after)
    std::cout << ", direct " << std::chrono::duration_cast<std::chrono::milliseconds>(*direct_after).count()
              << " ms after the first dial";
  std::cout << "\n";
  loop.run(fetcher->shutdown());
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Routers, NatPunchTest,
                         ::testing::Values(NatCase{"ports_kept", "cone", "cone", 0, true},
                                           NatCase{"udp_blocked", "blocked", "blocked", 0, false},
                                           NatCase{"symmetric", "symmetric", "cone", 0, false},
                                           NatCase{"ports_kept_two_relays", "cone", "cone", 1, true},
                                           NatCase{"udp_blocked_two_relays", "blocked", "blocked", 1, false},
                                           NatCase{"symmetric_two_relays", "symmetric", "cone", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavorin::relay::testing

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve-song")
    return tavorin::relay::testing::serve_song(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  if (sodium_init() < 0) return 1;
  return RUN_ALL_TESTS();
}
