// The relay's metrics: the exposition text, the HTTP responder's answers and
// limits, and a scrape over real TCP while two endpoints talk through a real
// relay.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "relay/http_request.h"
#include "relay/log_line.h"
#include "relay/metrics_http.h"
#include "relay/metrics_text.h"
#include "relay/tests/relay_fixture.h"

namespace tavorin::relay::testing {
namespace {

// A letter, '_' or ':' comes first, and digits may follow from the second character on. The empty
// check has to precede name[0]. The casts matter because isalpha and isdigit are undefined for
// negative char values.
bool metric_name(std::string_view name) {
  auto first = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; };
  auto rest = [&](char c) { return first(c) || std::isdigit(static_cast<unsigned char>(c)); };
  return !name.empty() && first(name[0]) && std::all_of(name.begin() + 1, name.end(), rest);
}

// `{label="value"}` with a label name and a value without quotes or
// backslashes, or nothing at all.
bool one_label(std::string_view labels) {
  if (labels.empty()) return true;
  if (labels.size() < 5 || labels.front() != '{' || !labels.ends_with("\"}")) return false;
  const auto eq = labels.find("=\"");
  if (eq == std::string_view::npos || !metric_name(labels.substr(1, eq - 1))) return false;
  // The 4 taken off are the =" before the value and the "} after it. For {reason="timeout"}, 18
  // characters with eq at 7, the value starts at 9 and is 18 - 7 - 4 = 7 long.
  const auto value = labels.substr(eq + 2, labels.size() - eq - 4);
  // A second label would put its quotes inside this value, as in {a="x",b="y"}, so refusing quotes
  // also refuses more than one label.
  return value.find_first_of("\"\\") == std::string_view::npos;
}

// The whole text must be one unsigned decimal number. from_chars stops at the first other
// character, so "12x" and "1.5" leave end short of the text's end, and a value beyond 64 bits sets
// ec.
std::optional<uint64_t> number(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Samples by `name{labels}`, or nothing if any line is not in the exposition
// format or a sample comes before its family's HELP and TYPE.
std::optional<std::map<std::string, uint64_t>> parse_exposition(const std::string& text) {
  std::map<std::string, uint64_t> samples;
  // Families whose HELP, and then whose TYPE, has been read. A name enters typed only if it is
  // already in helped, so checking typed alone is enough for a sample.
  std::set<std::string> helped, typed;
  std::istringstream lines(text);
  std::string line;
  // getline returns a last line with or without its newline, so a text cut off in mid-line has to
  // be caught here.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  while (std::getline(lines, line)) {
    const std::string_view l(line);
    if (l.starts_with("# HELP ")) {
      const auto rest = l.substr(7);
      const auto space = rest.find(' ');
      // The second condition refuses a HELP line that ends right after the space, with no help
      // text.
      if (space == std::string_view::npos || space + 1 == rest.size() || !metric_name(rest.substr(0, space)))
        return std::nullopt;
      helped.insert(std::string(rest.substr(0, space)));
    } else if (l.starts_with("# TYPE ")) {
      const auto rest = l.substr(7);
      const auto space = rest.find(' ');
      if (space == std::string_view::npos) return std::nullopt;
      const std::string name(rest.substr(0, space));
      const auto kind = rest.substr(space + 1);
      if (!metric_name(name) || (kind != "counter" && kind != "gauge")) return std::nullopt;
      // insert reports false for a name already there, so a second TYPE for the same family fails
      // the parse.
      if (!helped.contains(name) || !typed.insert(name).second) return std::nullopt;
    } else {
      // The value follows the last space, so a label value may hold spaces itself. An empty line
      // has no space and fails here.
      const auto space = l.rfind(' ');
      if (space == std::string_view::npos) return std::nullopt;
      const auto key = l.substr(0, space);
      const auto brace = key.find('{');
      // Without a brace the count is npos, and substr then takes the whole key as the name.
      const std::string name(key.substr(0, brace));
      const auto labels = brace == std::string_view::npos ? std::string_view() : key.substr(brace);
      const auto value = number(l.substr(space + 1));
      if (!metric_name(name) || !one_label(labels) || !value || !typed.contains(name)) return std::nullopt;
      // The key keeps its labels, so one family may have many samples, but the same name and
      // labels twice is an error.
      if (!samples.emplace(std::string(key), *value).second) return std::nullopt;
    }
  }
  return samples;
}

// Each field set here gets a different number, so two counters swapped in the text would show up
// as wrong values. Reasons left unset must still appear, as 0.
TEST(MetricsText, EveryCounterInTheExpositionFormat) {
  RelayStats stats;
  stats.clients = 3;
  stats.connections = 5;
  stats.pending = 2;
  stats.records = 7;
  stats.forwarded_datagrams = 11;
  // More than 32 bits can hold (4294967295), so a counter narrowed on its way to the text would
  // not match.
  stats.forwarded_bytes = 12345678901;
  stats.dropped_by[size_t(DropReason::QueueFull)] = 4;
  stats.refused_by[size_t(RefusalReason::BadSignature)] = 6;
  stats.dns_found = 8;
  stats.dns_not_found = 9;
  auto samples = parse_exposition(metrics_text(stats));
  ASSERT_TRUE(samples) << metrics_text(stats);
  const std::map<std::string, uint64_t> expected = {
      {"tavorin_relay_clients_online", 3},
      {"tavorin_relay_connections", 5},
      {"tavorin_relay_pending_logins", 2},
      {"tavorin_relay_records", 7},
      {"tavorin_relay_forwarded_datagrams_total", 11},
      {"tavorin_relay_forwarded_bytes_total", 12345678901},
      {R"(tavorin_relay_dropped_datagrams_total{reason="queue_full"})", 4},
      {R"(tavorin_relay_dropped_datagrams_total{reason="no_recipient"})", 0},
      {R"(tavorin_relay_refused_logins_total{reason="bad_signature"})", 6},
      {R"(tavorin_relay_refused_logins_total{reason="timeout"})", 0},
      {R"(tavorin_relay_dns_lookups_total{result="found"})", 8},
      {R"(tavorin_relay_dns_lookups_total{result="not_found"})", 9},
  };
  for (const auto& [name, value] : expected) {
    ASSERT_TRUE(samples->contains(name)) << name;
    EXPECT_EQ(samples->at(name), value) << name;
  }
  // Every reason has its sample, zero or not.
  size_t reasons = 0;
  // Adds 1 for each sample whose label is called reason. The enums' Count entries give 2 + 9 = 11.
  // The DNS look-up samples use the label result and stay out of the sum.
  for (const auto& [name, value] : *samples) reasons += name.find("{reason=") != std::string::npos;
  EXPECT_EQ(reasons, size_t(DropReason::Count) + size_t(RefusalReason::Count));
}

// The rows fix where a head ends and what is kept of it: bare \n line ends count too, the query is
// cut from the path, and a head without its blank line is Incomplete rather than Malformed. POST
// parses as Complete, since refusing a method is left to the responder.
TEST(HttpRequestHead, RequestLines) {
  using State = HttpRequestHead::State;
  struct Case {
    std::string bytes;
    State state;
    std::string method, path;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", State::Complete, "GET", "/metrics"},
      {"GET /metrics?name=x HTTP/1.0\n\n", State::Complete, "GET", "/metrics"},
      {"POST /metrics HTTP/1.1\r\n\r\n", State::Complete, "POST", "/metrics"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", State::Incomplete, "", ""},
      {"GET /metr", State::Incomplete, "", ""},
      {"", State::Incomplete, "", ""},
      {"GET  HTTP/1.1\r\n\r\n", State::Malformed, "", ""},
      {"GET /metrics\r\n\r\n", State::Malformed, "", ""},
      {"GET /metrics HTTP/2\r\n\r\n", State::Malformed, "", ""},
      {"G\x01T /metrics HTTP/1.1\r\n\r\n", State::Malformed, "", ""},
      {"\r\n\r\n", State::Malformed, "", ""},
  };
  for (const auto& c : cases) {
    auto head = read_request_head(c.bytes);
    EXPECT_EQ(head.state, c.state) << c.bytes;
    EXPECT_EQ(head.method, c.method) << c.bytes;
    EXPECT_EQ(head.path, c.path) << c.bytes;
    // No Complete row has bytes after its blank line, so the head's length must equal the whole
    // input.
    if (head.state == State::Complete) {
      EXPECT_EQ(head.length, c.bytes.size()) << c.bytes;
    }
  }
}

// A value with spaces, or an empty one, is quoted, with quotes and backslashes escaped, and a
// newline becomes '?', so one entry stays on one line. The field n after it shows that the value
// ends where it should.
TEST(LogLine, FieldsStayFields) {
  struct Case {
    std::string value, written;
  } cases[] = {
      {"127.0.0.1:443", "127.0.0.1:443"},
      {"no proof in time", R"("no proof in time")"},
      {R"(say "a=b" \ here)", R"("say \"a=b\" \\ here")"},
      {"two\nlines", R"("two?lines")"},
      {"", R"("")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LogLine("refused").field("detail", c.value).field("n", 3).text(), "refused detail=" + c.written + " n=3");
}

// What a client reads back for `request` until the server closes.
std::string exchange(uint16_t port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  // Errors go into ec and are ignored on purpose. The server may close before it has taken the
  // whole request, and the read normally ends with end-of-file as its error. Whatever arrived by
  // then is the result, possibly an empty string.
  std::error_code ec;
  asio::write(socket, asio::buffer(request), ec);
  std::string reply;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

// Without a line end, find gives npos and the whole reply comes back, so an empty reply has an
// empty status.
std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string body_of(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// Puts a metrics responder in front of the fixture's relay. The base SetUp has to run first,
// because start_metrics takes the relay's pointer from server_. A test needing tighter limits
// calls start_metrics again.
class MetricsTest : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    start_metrics(8192, 5s, 32);
  }
  void start_metrics(size_t max_request, std::chrono::milliseconds read_limit, size_t max_connections) {
    // The old responder goes before its successor starts. Port 0 lets the system choose a port, so
    // metrics_port() has to be asked again after each restart.
    metrics_.reset();
    MetricsServerConfig config;
    config.listen = {asio::ip::address_v4::loopback(), 0};
    config.content_type = kMetricsContentType;
    // Holds a plain pointer to the relay, which must therefore outlive any call of this function.
    // It reads the counters when called, not when the responder starts.
    config.body = [relay = server_.get()] { return metrics_text(relay->stats()); };
    config.max_request_bytes = max_request;
    config.read_limit = read_limit;
    config.max_connections = max_connections;
    metrics_ = std::move(MetricsServer::start(relay_loop_.executor(), std::move(config)).value());
  }
  uint16_t metrics_port() const { return metrics_->endpoint().port(); }
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void.
  // If the text does not parse, the caller gets an empty map, where looking up a name with []
  // gives 0.
  std::map<std::string, uint64_t> scrape() {
    const auto reply = exchange(metrics_port(), "GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n");
    EXPECT_EQ(status_of(reply), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    auto samples = parse_exposition(body_of(reply));
    EXPECT_TRUE(samples) << reply;
    return samples.value_or(std::map<std::string, uint64_t>{});
  }

  std::unique_ptr<MetricsServer> metrics_;
};

// A stream of `size` bytes from one connection to the other.
asio::awaitable<bool> send_over(net::Connection& from, net::Connection& to, size_t size) {
  // Both lambdas refer to this payload, which lives in the coroutine's frame until the two of them
  // have finished.
  const auto payload = testkit::pattern(size, 3);
  auto receive = [&]() -> asio::awaitable<bool> {
    auto s = co_await to.accept_bi();
    if (!s) co_return false;
    auto got = co_await s->recv.read_to_end(size);
    co_return got && *got == payload;
  };
  auto send = [&]() -> asio::awaitable<bool> {
    auto s = co_await from.open_bi();
    if (!s) co_return false;
    co_return (co_await s->send.write_all(payload)) && (co_await s->send.finish());
  };
  // The two sides run at the same time, so the receiver can drain the stream while the sender is
  // still writing. Running them in turn could leave the sender waiting for a reader that has not
  // started.
  auto [sent, received] = co_await (send() && receive());
  co_return sent && received;
}

TEST_F(MetricsTest, CountersMoveDuringARelayedTransfer) {
  auto a = bind(false), b = bind(false);
  ASSERT_TRUE(online_within(*a, 1s));
  ASSERT_TRUE(online_within(*b, 1s));
  auto before = scrape();
  EXPECT_EQ(before["tavorin_relay_clients_online"], 2u);
  EXPECT_EQ(before["tavorin_relay_connections"], 2u);

  // Dialling and accepting run together, since the dial needs the other endpoint to take the
  // connection.
  auto [dialled, accepted] = loop_.run(a->connect(b->id(), kSync) && b->accept());
  ASSERT_TRUE(dialled) << dialled.error().message();
  ASSERT_TRUE(accepted) << accepted.error().message();
  // On a direct path the payload would bypass the relay, and the counters checked below would say
  // nothing about it.
  ASSERT_EQ(dialled->path_kind(), net::PathKind::Relay);
  // Scraped over and over while 4 MiB go through the relay.
  std::atomic<bool> done{false};
  // exchange blocks, so the scraping gets its own thread while this one runs the transfer on
  // loop_.
  auto during = std::async(std::launch::async, [&] {
    std::vector<uint64_t> seen;
    while (!done) {
      seen.push_back(scrape()["tavorin_relay_forwarded_bytes_total"]);
      std::this_thread::sleep_for(5ms);
    }
    return seen;
  });
  EXPECT_TRUE(loop_.run(send_over(*dialled, *accepted, 4 << 20)));
  // Must be set before get(), which waits for the scraping loop, and that loop ends only when it
  // sees done.
  done = true;
  const auto seen = during.get();
  ASSERT_FALSE(seen.empty());
  // Equal neighbours are fine, as nothing may have been forwarded between two scrapes, but a total
  // must not fall.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  auto after = scrape();
  // Strictly more than the 4194304 payload bytes, because the packets carrying them add their own
  // overhead. At no more than 1500 bytes each, they also need more than 4194304 / 1500 = 2796
  // datagrams.
  EXPECT_GT(after["tavorin_relay_forwarded_bytes_total"], before["tavorin_relay_forwarded_bytes_total"] + (4u << 20));
  EXPECT_GT(after["tavorin_relay_forwarded_datagrams_total"],
            before["tavorin_relay_forwarded_datagrams_total"] + (4u << 20) / 1500);
  // Acknowledgements may still be on their way after the scrape.
  EXPECT_LE(after["tavorin_relay_forwarded_bytes_total"], server_->stats().forwarded_bytes);
  EXPECT_EQ(after["tavorin_relay_clients_online"], 2u);
}

TEST_F(MetricsTest, RefusalsAndDropsByReason) {
  // A datagram for an id nobody holds is dropped; an answer to the challenge
  // that is no frame is refused.
  auto a = bind(false);
  ASSERT_TRUE(online_within(*a, 1s));
  // An HTTP request sent to the relay's own port serves as the malformed answer. It is the one
  // refusal that the bad_frame sample at the end counts.
  EXPECT_EQ(exchange(relay_port_, "GET /metrics HTTP/1.1\r\n\r\n").substr(0, 1), "\x01") << "the challenge, then closed";
  auto dropped = [&] { return server_->stats().dropped_by[size_t(DropReason::NoRecipient)]; };
  auto nobody = net::EndpointId::of_secret(testkit::random_secret());
  // Nobody will answer, so the timer bounds the attempt to 1 s. Whichever finishes first cancels
  // the other, and the result does not matter, only the datagrams sent meanwhile.
  auto dial = [&]() -> asio::awaitable<void> {
    asio::steady_timer give_up(co_await asio::this_coro::executor, 1s);
    (void)co_await (a->connect(nobody, kSync) || give_up.async_wait(asio::use_awaitable));
  };
  loop_.run(dial());
  EXPECT_GT(dropped(), 0u);
  auto samples = scrape();
  // dropped() reads the relay again after the scrape, so the two agree only because the dial is
  // over by then.
  EXPECT_EQ(samples[R"(tavorin_relay_dropped_datagrams_total{reason="no_recipient"})"], dropped());
  EXPECT_EQ(samples[R"(tavorin_relay_refused_logins_total{reason="bad_frame"})"], 1u);
}

TEST_F(MetricsTest, ErrorsAndLimits) {
  // Long enough that a loaded machine accepts the third connection below
  // while the two slow ones still hold their places.
  start_metrics(1024, 1s, 2);
  // The long header passes the 1024-byte limit set above. The unfinished request is answered only
  // once the 1 s read limit has run out, so that row takes about a second.
  struct Case {
    std::string request, status;
  } cases[] = {
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /metrics HTTP/1.1\r\n", "HTTP/1.1 408 Request Timeout"},  // never finished
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(exchange(metrics_port(), c.request)), c.status) << c.request;

  // Two slow clients hold every place: a third is closed at once, unanswered,
  // and once their time is up the responder serves again.
  asio::io_context io;
  // Keeps the sockets open. A closed one could give its place back before the third connection is
  // tried.
  std::vector<asio::ip::tcp::socket> slow;
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back(io).connect({asio::ip::address_v4::loopback(), metrics_port()});
    asio::write(slow.back(), asio::buffer(std::string("GET /metrics HTTP/1.1\r\n")));
  }
  // Gives the responder time to accept both connections, so that they hold the two places before
  // the third arrives.
  std::this_thread::sleep_for(20ms);
  // The request is complete and valid, so the empty reply comes from the lack of a place and not
  // from its content.
  EXPECT_EQ(exchange(metrics_port(), "GET /metrics HTTP/1.1\r\n\r\n"), "");
  for (auto& s : slow) {
    std::string reply;
    std::error_code ec;
    // Returns when the responder closes the connection, so this loop also waits out the read limit
    // of both slow clients.
    asio::read(s, asio::dynamic_buffer(reply), ec);
    EXPECT_EQ(status_of(reply), "HTTP/1.1 408 Request Timeout");
  }
  // A client can see the close slightly before the responder has freed the place, hence the short
  // wait.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status_of(exchange(metrics_port(), "GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tavorin::relay::testing
