#include "lib/frame.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "lib/spare_frame_memory.h"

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

// A frame body as it arrives: room is offered only when what arrived has
// filled it (doubling, from kFrameReaderFirstRoom, never past the announced
// length), and it is never cleared first since the stream overwrites it.
// The memory may be the thread's spare, which may be larger than the room
// offered so far; it goes back to the thread when the frame is done.
class BodyBuffer {
 public:
  explicit BodyBuffer(std::size_t length) : length_(length), memory_(take_spare_body_memory()) {}
  ~BodyBuffer() { keep_spare_body_memory(std::move(memory_)); }
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  bool complete() const { return filled_ == length_; }
  std::size_t length() const { return length_; }
  std::size_t filled() const { return filled_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(memory_.bytes.get()), filled_}; }

  // The room after the bytes received, made when there is none.
  std::span<std::uint8_t> room() {
    if (filled_ == room_end_) grow();
    return {memory_.bytes.get() + filled_, room_end_ - filled_};
  }
  void received(std::size_t count) { filled_ += count; }

 private:
  void grow() {
    room_end_ = std::min(length_, std::max(2 * room_end_, kFrameReaderFirstRoom));
    if (room_end_ <= memory_.capacity) return;
    FrameBytes memory{std::make_unique_for_overwrite<std::uint8_t[]>(room_end_), room_end_};
    if (filled_ > 0) std::memcpy(memory.bytes.get(), memory_.bytes.get(), filled_);
    memory_ = std::move(memory);
  }

  std::size_t length_;
  std::size_t filled_ = 0;
  std::size_t room_end_ = 0;  // the room offered ends here
  FrameBytes memory_;
};

// Reads the rest of `body` from `in`.
asio::awaitable<Result<void>> read_body(ByteReader& in, BodyBuffer& body) {
  while (!body.complete()) {
    Result<std::size_t> got = co_await in.read_some(body.room());
    if (!got) co_return std::move(got).error();
    if (*got == 0) {
      co_return SyncError::failed("the stream ended after " + std::to_string(body.filled()) + " of " +
                                  std::to_string(body.length()) + " bytes");
    }
    body.received(*got);
  }
  co_return Result<void>{};
}

template <class Message>
Result<std::string> encode_message_frame(const Message& message) {
  return encode_frame_of([&message](std::string& out) { return append_json(message, out); },
                         take_spare_frame_text());
}

template <class Message>
asio::awaitable<Result<void>> write_message_frame(ByteWriter& out, const Message& message) {
  Result<std::string> frame = encode_message_frame(message);
  if (!frame) co_return std::move(frame).error();
  Result<void> written = co_await out.write_all(writable_bytes(*frame));
  keep_spare_frame_text(std::move(*frame));
  co_return written;
}

}  // namespace

asio::awaitable<Result<void>> read_frame_body(ByteReader& in,
                                              const std::function<Result<void>(std::string_view body)>& take) {
  std::array<std::uint8_t, 4> header{};
  Result<void> got_header = co_await in.read_exact(header);
  if (!got_header) co_return std::move(got_header).error();

  const std::uint32_t length = big_endian_u32(header);
  if (length > kMaxFrameBody) co_return SyncError::failed("a frame too long to be ours");

  BodyBuffer body(length);
  Result<void> got_body = co_await read_body(in, body);
  if (!got_body) co_return std::move(got_body).error();

  co_return take(body.text());
}

template <class Message>
asio::awaitable<Result<Message>> read_frame(ByteReader& in) {
  std::optional<Result<Message>> parsed;
  // A named function: no temporary inside the co_await expression.
  const std::function<Result<void>(std::string_view)> parse = [&parsed](std::string_view body) {
    parsed = parse_body(body, static_cast<const Message*>(nullptr));
    return Result<void>{};
  };
  Result<void> read = co_await read_frame_body(in, parse);
  if (!read) co_return std::move(read).error();
  co_return std::move(*parsed);
}

// The body is written after room for the length, which is filled in last,
// so that the frame is one piece of memory and goes out in one write.
Result<std::string> encode_frame_of(const std::function<Result<void>(std::string&)>& append_body,
                                    std::string memory) {
  constexpr std::size_t kHeader = 4;
  std::string frame = std::move(memory);
  frame.clear();
  frame.reserve(kFrameWriterInitialCapacity);
  frame.assign(kHeader, '\0');
  Result<void> serialized = append_body(frame);
  if (!serialized) return std::move(serialized).error();
  const std::size_t body = frame.size() - kHeader;
  // A length that does not fit the header would announce a different frame.
  if (body > std::numeric_limits<std::uint32_t>::max()) return SyncError::failed("a message too long for a frame");
  const std::array<std::uint8_t, 4> header = big_endian_bytes(static_cast<std::uint32_t>(body));
  std::memcpy(frame.data(), header.data(), kHeader);
  return frame;
}

template asio::awaitable<Result<Request>> read_frame<Request>(ByteReader&);
template asio::awaitable<Result<Response>> read_frame<Response>(ByteReader&);

Result<std::string> encode_frame(const Request& message) { return encode_message_frame(message); }

Result<std::string> encode_frame(const Response& message) { return encode_message_frame(message); }

asio::awaitable<Result<void>> write_frame(ByteWriter& out, const Request& message) {
  return write_message_frame(out, message);
}

asio::awaitable<Result<void>> write_frame(ByteWriter& out, const Response& message) {
  return write_message_frame(out, message);
}

}  // namespace tavorin::sync
