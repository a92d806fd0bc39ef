/*
 * Answers DNS queries for device records over UDP and TCP. Both servers use dns_answer(), which
 * parses the message with parse_dns_query(), asks the RecordFinder for the id in the name and
 * builds the bytes with reply(); an empty vector means send nothing. The UDP loop asks the rate
 * limiter first, and an answer too large for UDP goes out truncated, which tells the client to try
 * TCP. TCP runs one coroutine per client, with a shared count for the limit.
 */
#include "net/lookup/dns_txt.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>

#include "net/lookup/address_record.h"
#include "net/lookup/dns_wire.h"
#include "net/lookup/response_rate_limit.h"

namespace tavorin::net {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr size_t kHeader = dns::kHeaderSize;
using dns::kClassIn;
constexpr size_t kOptSize = 11;  // root name, type, class, TTL, empty data
// Awaits with this token give the error code back in a tuple instead of throwing.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
enum Rcode : uint8_t { kNoError = 0, kFormErr = 1, kNxDomain = 3, kRefused = 5 };

using dns::be16;
using dns::put16;
using dns::put32;

// What goes into a reply besides its rcode.
struct ReplyParts {
  size_t question_end = 0;  // 0: no question section
  bool rd = false;
  const std::string* txt = nullptr;
  bool edns = false;  // answer with an OPT record of our own
  bool truncated = false;
};

// The question is copied byte for byte from the query, so the client gets back its own spelling of
// the name, not the lower-cased one. The four counts in the header must match the sections that
// follow. The query must hold at least its two id bytes, and question_end must come from parsing
// it.
std::vector<uint8_t> reply(std::span<const uint8_t> query, Rcode rcode, const ReplyParts& parts) {
  std::vector<uint8_t> out;
  put16(out, be16(query, 0));
  // QR, opcode 0, AA, TC when truncated, RD as asked; RA 0; rcode.
  out.push_back(static_cast<uint8_t>(0x84 | (parts.truncated ? 0x02 : 0) | (parts.rd ? 1 : 0)));
  out.push_back(rcode);
  const bool with_question = parts.question_end > 0;
  put16(out, with_question ? 1 : 0);
  put16(out, parts.txt ? 1 : 0);
  put16(out, 0);
  put16(out, parts.edns ? 1 : 0);
  if (with_question) out.insert(out.end(), query.begin() + kHeader, query.begin() + static_cast<long>(parts.question_end));
  if (parts.txt) {
    const std::string& txt = *parts.txt;
    // A compression pointer: the top two bits mark it, the rest is offset 12, where the question's
    // name starts. An answer with txt therefore needs the question too.
    put16(out, 0xc000 | kHeader);  // the name of the question
    put16(out, kTypeTxt);
    put16(out, kClassIn);
    put32(out, kRecordTtl);
    // Rounds up: 300 characters make (300 + 254) / 255 = 2 strings, of 255 and 45, and with a
    // length byte each the data is 302 bytes.
    const size_t chunks = (txt.size() + 254) / 255;
    put16(out, static_cast<uint16_t>(txt.size() + chunks));
    for (size_t at = 0; at < txt.size(); at += 255) {
      const size_t n = std::min<size_t>(255, txt.size() - at);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), txt.begin() + static_cast<long>(at), txt.begin() + static_cast<long>(at + n));
    }
  }
  if (parts.edns) {
    out.push_back(0);  // the root
    put16(out, kTypeOpt);
    put16(out, static_cast<uint16_t>(kMaxEdnsAnswer));
    put32(out, 0);
    put16(out, 0);
  }
  return out;
}

// The largest answer a UDP query may draw.
size_t udp_room(const DnsQuestion& question, size_t query_size) {
  if (question.edns_size)
    return std::min<size_t>(std::max<size_t>(*question.edns_size, kMaxPlainUdpAnswer), kMaxEdnsAnswer);
  return std::min(kMaxPlainUdpAnswer, kMaxAmplification * query_size);
}

// Reads the EDNS OPT record, the only additional record a query may carry
// here: the root name, type 41, the UDP payload size as its class.
Result<std::optional<uint16_t>> parse_opt(std::span<const uint8_t> q, size_t at, uint16_t additional) {
  if (additional == 0) return std::optional<uint16_t>();
  if (additional > 1) return Error("a DNS query with more than one additional record");
  if (at + kOptSize > q.size() || q[at] != 0) return Error("a DNS additional record that is not EDNS");
  if (be16(q, at + 1) != kTypeOpt) return Error("a DNS additional record that is not EDNS");
  const size_t data = be16(q, at + 9);
  if (at + kOptSize + data > q.size()) return Error("an EDNS record that runs past the message");
  return std::optional<uint16_t>(be16(q, at + 3));
}

}  // namespace

Result<DnsQuestion> parse_dns_query(std::span<const uint8_t> q) {
  if (q.size() < kHeader) return Error("a DNS message shorter than its header");
  DnsQuestion out;
  out.id = be16(q, 0);
  const uint8_t flags = q[2];
  if (flags & 0x80) return Error("a DNS response where a query belongs");
  if ((flags >> 3 & 0x0f) != 0) return Error("a DNS query of another opcode");
  out.recursion_desired = flags & 1;
  if (be16(q, 4) != 1) return Error("a DNS query without exactly one question");
  size_t at = kHeader;
  while (true) {
    if (at >= q.size()) return Error("a DNS name that runs past the message");
    const uint8_t len = q[at++];
    if (len == 0) break;
    // Compression pointers have the two top bits set, so their first byte is at least 192 and
    // fails here too. No jumps are followed, so `at` only grows and the loop ends.
    if (len > 63) return Error("a DNS label too long or compressed");
    if (at + len > q.size()) return Error("a DNS name that runs past the message");
    if (!out.name.empty()) out.name.push_back('.');
    for (size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(q[at + i]);
      // dns_answer() compares the lower-cased name, so origin has to be lower case as well.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.name.push_back(c);
    }
    at += len;
    if (out.name.size() > 253) return Error("a DNS name too long");
  }
  if (at + 4 > q.size()) return Error("a DNS question without its type");
  out.qtype = be16(q, at);
  out.qclass = be16(q, at + 2);
  out.end = at + 4;
  if (be16(q, 6) != 0 || be16(q, 8) != 0) return Error("a DNS query with answers in it");
  auto opt = parse_opt(q, out.end, be16(q, 10));
  if (!opt) return opt.error();
  out.edns_size = *opt;
  return out;
}

// The reply is just header and question, so it is no longer than the query, and it takes no record
// look-up.
std::vector<uint8_t> dns_truncated(std::span<const uint8_t> query) {
  auto question = parse_dns_query(query);
  if (!question) return {};
  return reply(query, kNoError,
               {.question_end = question->end, .rd = question->recursion_desired, .truncated = true});
}

std::vector<uint8_t> dns_answer(std::span<const uint8_t> query, std::string_view origin, const RecordFinder& find,
                                DnsTransport transport) {
  auto question = parse_dns_query(query);
  if (!question) {
    // A header we can read gets FORMERR; less than that is not worth a reply.
    if (query.size() < kHeader || (query[2] & 0x80)) return {};
    return reply(query, kFormErr, {.rd = static_cast<bool>(query[2] & 1)});
  }
  ReplyParts parts{.question_end = question->end,
                   .rd = question->recursion_desired,
                   .edns = question->edns_size.has_value()};
  const std::string& name = question->name;
  // The dot test stops a name that merely ends in the same letters: for origin example.org,
  // badexample.org has 'd' at 14 - 11 - 1 = 2 and is refused.
  const bool under_origin =
      name.size() > origin.size() && name.ends_with(origin) && name[name.size() - origin.size() - 1] == '.';
  if (!under_origin || question->qclass != kClassIn) return reply(query, kRefused, parts);

  const std::string_view label = std::string_view(name).substr(0, name.size() - origin.size() - 1);
  std::optional<std::string> record;
  if (label.find('.') == std::string_view::npos && label.size() != 64) {
    if (auto id = EndpointId::parse(label)) record = find(*id);
  }
  if (!record) return reply(query, kNxDomain, parts);
  // A known device asked for another type gets kNoError with no answers, as the name does exist.
  const bool wants_txt = question->qtype == kTypeTxt || question->qtype == kTypeAny;
  if (wants_txt) parts.txt = &*record;
  auto out = reply(query, kNoError, parts);
  if (transport == DnsTransport::Udp && out.size() > udp_room(*question, query.size())) {
    parts.txt = nullptr;
    parts.truncated = true;
    out = reply(query, kNoError, parts);
  }
  return out;
}

// The socket is held by reference and must outlive the coroutine. Queries are handled one at a
// time, which is why one buffer and one `from` are enough.
asio::awaitable<void> serve_dns(asio::ip::udp::socket& socket, std::string origin, RecordFinder find) {
  std::vector<uint8_t> buffer(1500);
  asio::ip::udp::endpoint from;
  ResponseRateLimit limit;
  while (socket.is_open()) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, kNoThrow);
    if (ec == asio::error::operation_aborted || !socket.is_open()) break;
    if (ec) continue;
    const std::span<const uint8_t> query(buffer.data(), n);
    std::vector<uint8_t> answer;
    switch (limit.check(from.address(), ResponseRateLimit::Clock::now())) {
      case ResponseRateLimit::Verdict::Answer: answer = dns_answer(query, origin, find); break;
      case ResponseRateLimit::Verdict::Slip: answer = dns_truncated(query); break;
      case ResponseRateLimit::Verdict::Drop: break;
    }
    if (answer.empty()) continue;
    // Best effort, like any UDP server: a failed send is a lost answer.
    co_await socket.async_send_to(asio::buffer(answer), from, kNoThrow);
  }
}

namespace {

asio::awaitable<void> idle_limit(asio::steady_timer& timer) {
  co_await timer.async_wait(kNoThrow);
}

// Queries one after another on one connection, each a two-byte length and a
// message; ends at the first error, or when the client is idle too long.
asio::awaitable<void> serve_tcp_client(asio::ip::tcp::socket socket, std::string origin, RecordFinder find,
                                       std::shared_ptr<size_t> clients) {
  struct Count {
    std::shared_ptr<size_t> n;
    ~Count() { --*n; }
  } count{clients};
  asio::steady_timer idle(socket.get_executor());
  std::vector<uint8_t> query;
  for (;;) {
    idle.expires_after(kTcpIdleLimit);
    std::array<uint8_t, 2> length;
    auto got = co_await (asio::async_read(socket, asio::buffer(length), kNoThrow) || idle_limit(idle));
    // Index 1 means the timer won. A failed read still counts as finished, because kNoThrow turns
    // the error into a value, so the code inside is tested too.
    if (got.index() != 0 || std::get<0>(std::get<0>(got))) co_return;
    query.resize(static_cast<size_t>(length[0] << 8 | length[1]));
    // The timer is not set again, so length and body together have kTcpIdleLimit.
    auto body = co_await (asio::async_read(socket, asio::buffer(query), kNoThrow) || idle_limit(idle));
    if (body.index() != 0 || std::get<0>(std::get<0>(body))) co_return;
    auto answer = dns_answer(query, origin, find, DnsTransport::Tcp);
    if (answer.empty() || answer.size() > 0xffff) co_return;
    std::vector<uint8_t> framed;
    framed.reserve(2 + answer.size());
    put16(framed, static_cast<uint16_t>(answer.size()));
    framed.insert(framed.end(), answer.begin(), answer.end());
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(framed), kNoThrow);
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<void> serve_dns_tcp(asio::ip::tcp::acceptor& acceptor, std::string origin, RecordFinder find) {
  // Shared, since detached clients can outlive this coroutine. It is a plain number, so the
  // executor must not run handlers in parallel.
  auto clients = std::make_shared<size_t>(0);
  auto executor = co_await asio::this_coro::executor;
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) {
      // An accept that fails at once, say for want of file descriptors, would otherwise spin this
      // loop.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    if (*clients >= kMaxTcpClients) continue;  // closed as it goes out of scope
    // Counted before the spawn, so the next accept sees it; Count in serve_tcp_client() takes it
    // off again when that client ends.
    ++*clients;
    asio::co_spawn(executor, serve_tcp_client(std::move(socket), origin, find, clients), asio::detached);
  }
}

}  // namespace tavorin::net
