// Frames: how one message travels on a peer stream. A frame is the body's
// length N as an unsigned 32-bit big-endian number, then N bytes of the
// message as compact UTF-8 JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "lib/byte_stream.h"
#include "lib/messages.h"
#include "lib/result.h"

namespace tavorin::sync {

// The longest body a reader accepts (16 MiB).
inline constexpr std::uint32_t kMaxFrameBody = 16'777'216;

// Room the writer's buffer starts with; most messages fit.
inline constexpr std::size_t kFrameWriterInitialCapacity = 128;

// Room the reader gives a body before its first byte arrives. The body then
// grows with what arrives (doubling), so the memory a frame holds is never
// much more than the bytes the peer has actually sent, whatever it announced.
inline constexpr std::size_t kFrameReaderFirstRoom = 1024;

// Reads one frame holding a `Message` (Request or Response). Failed with the
// stream's error text when the stream fails or ends early, with "a frame
// too long to be ours" for N above kMaxFrameBody (the body is then left
// unread), and with the JSON error's text when the body is not a Message.
// Holds at most about twice the body bytes received (kFrameReaderFirstRoom
// before the first), never the announced length up front.
template <class Message>
asio::awaitable<Result<Message>> read_frame(ByteReader& in);

// Reads one frame as read_frame does and hands its body to `take` while the
// body is held; `take`'s failure is the result.
asio::awaitable<Result<void>> read_frame_body(ByteReader& in,
                                              const std::function<Result<void>(std::string_view body)>& take);

extern template asio::awaitable<Result<Request>> read_frame<Request>(ByteReader&);
extern template asio::awaitable<Result<Response>> read_frame<Response>(ByteReader&);

// One whole frame, the length and the JSON, for a caller that sends it
// itself (and may hand the text to keep_spare_frame_text() once it is sent).
// Failed with the serializer's text, or for a body longer than the length
// can say.
Result<std::string> encode_frame(const Request& message);
Result<std::string> encode_frame(const Response& message);

// One whole frame whose body `append_body` appends to the text it is given
// (and fails with the serializer's text), in `memory` (its capacity reused,
// its bytes dropped).
Result<std::string> encode_frame_of(const std::function<Result<void>(std::string&)>& append_body,
                                    std::string memory);

// Writes one frame, the length and the JSON, in one write. Failed with
// the serializer's text (a string that is not UTF-8; nothing is written
// then) or the stream's error text. The writer does not enforce
// kMaxFrameBody: the reader on the other side refuses a longer frame.
asio::awaitable<Result<void>> write_frame(ByteWriter& out, const Request& message);
asio::awaitable<Result<void>> write_frame(ByteWriter& out, const Response& message);

}  // namespace tavorin::sync
