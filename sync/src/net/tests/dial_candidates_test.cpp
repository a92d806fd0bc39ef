// What a dial tries of a device's published addresses: usable ones only, at
// most eight, in order of preference, even when the record lists eighty.
#include "net/dial_candidates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "net/endpoint.h"
#include "testkit/net_loop.h"

namespace tavorin::net {
namespace {

using namespace std::chrono_literals;

// Each text must be a valid address with a port, since the parse result is dereferenced at once.
std::vector<IpAddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<IpAddr> out;
  for (const char* t : texts) out.push_back(*parse_ip_addr(t));
  return out;
}

TEST(DialCandidatesTest, UsableAddressesInOrderOfPreference) {
  struct Case {
    const char* what;
    std::vector<IpAddr> published;
    bool dual_stack;
    std::vector<IpAddr> tried;
  } cases[] = {
      {"classes in order, the record's order within one",
       addrs({"127.0.0.1:5", "192.168.1.2:5", "[fe80::1]:5", "203.0.113.7:5", "10.0.0.3:5", "[2001:db8::1]:5"}),
       true, addrs({"203.0.113.7:5", "[2001:db8::1]:5", "192.168.1.2:5", "10.0.0.3:5", "[fe80::1]:5", "127.0.0.1:5"})},
      {"nothing unusable or twice",
       addrs({"0.0.0.0:5", "224.0.0.1:5", "203.0.113.7:0", "203.0.113.7:5", "203.0.113.7:5", "[::]:5"}), true,
       addrs({"203.0.113.7:5"})},
      {"no IPv6 without a dual-stack socket; mapped IPv4 is IPv4",
       addrs({"[2001:db8::1]:5", "[::ffff:198.51.100.4]:5"}), false, addrs({"198.51.100.4:5"})},
  };
  for (const auto& c : cases) EXPECT_EQ(dial_candidates(c.published, c.dual_stack), c.tried) << c.what;

  // The ports run from 1000 to 1079, so no entry is a duplicate and all share one class; only the
  // limit can shorten the list, and it keeps the front.
  std::vector<IpAddr> eighty;
  for (int i = 0; i < 80; ++i) eighty.push_back(IpAddr(asio::ip::make_address("198.51.100.9"), 1000 + i));
  auto tried = dial_candidates(eighty, true);
  ASSERT_EQ(tried.size(), kMaxDialAddresses);
  EXPECT_EQ(tried.front().port(), 1000);
}

// A dial to a record of eighty addresses sends its first packets to eight.
TEST(DialCandidatesTest, ADialSpraysNoMoreThanItsShare) {
  std::vector<int> decoys;
  std::vector<TransportAddr> listed;
  for (int i = 0; i < 80; ++i) {
    // Non-blocking, so that the recv below returns at once on a socket that got nothing.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The socket was bound to port 0, so the kernel picked the port and it has to be read back
    // before it can be listed.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    decoys.push_back(fd);
    listed.emplace_back(IpAddr(asio::ip::address_v4::loopback(), ntohs(a.sin_port)));
  }
  testkit::Loop loop;
  auto client = Endpoint::bind(loop.executor(), testkit::random_secret(), {}).value();
  // The decoys never answer, so the dial cannot complete and the timer ends it.
  PeerAddress record(EndpointId::of_secret(testkit::random_secret()), listed);
  // The endpoint and the record are passed by value so that they live in the coroutine's own frame
  // while it is suspended.
  auto attempt = [](std::shared_ptr<Endpoint> c, PeerAddress r) -> asio::awaitable<void> {
    asio::steady_timer limit(co_await asio::this_coro::executor, 700ms);
    using namespace asio::experimental::awaitable_operators;
    (void)co_await (c->connect(r, "tavorin/sync/1") || limit.async_wait(asio::use_awaitable));
  };
  loop.run(attempt(client, record));
  int hit = 0;
  // One read per socket counts the addresses reached, not the datagrams, so packets sent again to
  // the same decoy do not raise the number.
  for (int fd : decoys) {
    char buffer[2048];
    if (::recv(fd, buffer, sizeof buffer, 0) > 0) ++hit;
    ::close(fd);
  }
  // Without this lower bound the test would also pass if the dial sent nothing at all.
  EXPECT_GT(hit, 0);
  EXPECT_LE(hit, static_cast<int>(kMaxDialAddresses));
}

}  // namespace
}  // namespace tavorin::net
