#include "net/lookup/dns_txt.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>

#include "net/lookup/address_record.h"

namespace tavorin::net {
namespace {

constexpr size_t kHeader = 12;
constexpr uint16_t kClassIn = 1;
enum Rcode : uint8_t { kNoError = 0, kFormErr = 1, kNxDomain = 3, kRefused = 5 };

uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

std::vector<uint8_t> reply(std::span<const uint8_t> query, size_t question_end, bool rd, Rcode rcode,
                           const std::string* txt) {
  std::vector<uint8_t> out;
  put16(out, be16(query, 0));
  // QR, opcode 0, AA, RD as asked; RA 0; rcode.
  out.push_back(static_cast<uint8_t>(0x84 | (rd ? 1 : 0)));
  out.push_back(rcode);
  const bool with_question = question_end > 0;
  put16(out, with_question ? 1 : 0);
  put16(out, txt ? 1 : 0);
  put16(out, 0);
  put16(out, 0);
  if (with_question) out.insert(out.end(), query.begin() + kHeader, query.begin() + static_cast<long>(question_end));
  if (txt) {
    put16(out, 0xc000 | kHeader);  // the name of the question
    put16(out, kTypeTxt);
    put16(out, kClassIn);
    put32(out, kRecordTtl);
    const size_t chunks = (txt->size() + 254) / 255;
    put16(out, static_cast<uint16_t>(txt->size() + chunks));
    for (size_t at = 0; at < txt->size(); at += 255) {
      const size_t n = std::min<size_t>(255, txt->size() - at);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), txt->begin() + static_cast<long>(at), txt->begin() + static_cast<long>(at + n));
    }
  }
  return out;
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
    if (len > 63) return Error("a DNS label too long or compressed");
    if (at + len > q.size()) return Error("a DNS name that runs past the message");
    if (!out.name.empty()) out.name.push_back('.');
    for (size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(q[at + i]);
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
  return out;
}

std::vector<uint8_t> dns_answer(std::span<const uint8_t> query, std::string_view origin, const RecordFinder& find) {
  auto question = parse_dns_query(query);
  if (!question) {
    // A header we can read gets FORMERR; less than that is not worth a reply.
    if (query.size() < kHeader || (query[2] & 0x80)) return {};
    return reply(query, 0, query[2] & 1, kFormErr, nullptr);
  }
  const std::string& name = question->name;
  const bool under_origin =
      name.size() > origin.size() && name.ends_with(origin) && name[name.size() - origin.size() - 1] == '.';
  if (!under_origin || question->qclass != kClassIn)
    return reply(query, question->end, question->recursion_desired, kRefused, nullptr);

  const std::string_view label = std::string_view(name).substr(0, name.size() - origin.size() - 1);
  std::optional<std::string> record;
  if (label.find('.') == std::string_view::npos && label.size() != 64) {
    if (auto id = EndpointId::parse(label)) record = find(*id);
  }
  if (!record) return reply(query, question->end, question->recursion_desired, kNxDomain, nullptr);
  const bool wants_txt = question->qtype == kTypeTxt || question->qtype == kTypeAny;
  return reply(query, question->end, question->recursion_desired, kNoError, wants_txt ? &*record : nullptr);
}

asio::awaitable<void> serve_dns(asio::ip::udp::socket& socket, std::string origin, RecordFinder find) {
  std::vector<uint8_t> buffer(1500);
  asio::ip::udp::endpoint from;
  while (socket.is_open()) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !socket.is_open()) break;
    if (ec) continue;
    auto answer = dns_answer(std::span(buffer.data(), n), origin, find);
    if (answer.empty()) continue;
    // Best effort, like any UDP server: a failed send is a lost answer.
    co_await socket.async_send_to(asio::buffer(answer), from, asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace tavorin::net
