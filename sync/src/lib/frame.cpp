#include "lib/frame.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace tavorin::sync {
namespace {

Result<Request> parse_body(std::string_view body, const Request*) { return parse_request(body); }
Result<Response> parse_body(std::string_view body, const Response*) { return parse_response(body); }

std::uint32_t big_endian_u32(const std::array<std::uint8_t, 4>& bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::array<std::uint8_t, 4> big_endian_bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::span<std::uint8_t> writable_bytes(std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// Reads `length` body bytes into `body`, growing it only as bytes arrive.
asio::awaitable<Result<void>> read_body(ByteReader& in, std::size_t length, std::string& body) {
  while (body.size() < length) {
    const std::size_t filled = body.size();
    const std::size_t room = std::min(length - filled, std::max(filled, kFrameReaderFirstRoom));
    body.resize(filled + room);
    Result<std::size_t> got = co_await in.read_some(writable_bytes(body).subspan(filled));
    if (!got) co_return std::move(got).error();
    body.resize(filled + *got);
    if (*got == 0) {
      co_return SyncError::failed("the stream ended after " + std::to_string(filled) + " of " +
                                  std::to_string(length) + " bytes");
    }
  }
  co_return Result<void>{};
}

template <class Message>
asio::awaitable<Result<void>> write_message_frame(ByteWriter& out, const Message& message) {
  std::string json;
  json.reserve(kFrameWriterInitialCapacity);
  Result<void> serialized = append_json(message, json);
  if (!serialized) co_return std::move(serialized).error();
  // A length that does not fit the header would announce a different frame.
  if (json.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return SyncError::failed("a message too long for a frame");
  }

  const std::array<std::uint8_t, 4> header = big_endian_bytes(static_cast<std::uint32_t>(json.size()));
  Result<void> wrote_header = co_await out.write_all(header);
  if (!wrote_header) co_return std::move(wrote_header).error();
  Result<void> wrote_body = co_await out.write_all(writable_bytes(json));
  if (!wrote_body) co_return std::move(wrote_body).error();
  co_return Result<void>{};
}

}  // namespace

template <class Message>
asio::awaitable<Result<Message>> read_frame(ByteReader& in) {
  std::array<std::uint8_t, 4> header{};
  Result<void> got_header = co_await in.read_exact(header);
  if (!got_header) co_return std::move(got_header).error();

  const std::uint32_t length = big_endian_u32(header);
  if (length > kMaxFrameBody) co_return SyncError::failed("a frame too long to be ours");

  std::string body;
  Result<void> got_body = co_await read_body(in, length, body);
  if (!got_body) co_return std::move(got_body).error();

  co_return parse_body(body, static_cast<const Message*>(nullptr));
}

template asio::awaitable<Result<Request>> read_frame<Request>(ByteReader&);
template asio::awaitable<Result<Response>> read_frame<Response>(ByteReader&);

asio::awaitable<Result<void>> write_frame(ByteWriter& out, const Request& message) {
  return write_message_frame(out, message);
}

asio::awaitable<Result<void>> write_frame(ByteWriter& out, const Response& message) {
  return write_message_frame(out, message);
}

}  // namespace tavorin::sync
