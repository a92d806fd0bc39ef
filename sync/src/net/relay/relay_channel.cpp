/*
 * Carries relay frames over a TCP socket and reads frames from any RelayChannel. The awaitable
 * calls report errors, while read_now and write_now do not wait and only return a count.
 * read_exact may take more from the socket than it was asked for, so the other reads must respect
 * what is left in buffer_. A frame is read either by read_header followed by read_frame_into, or
 * whole by read_frame.
 */
#include "net/relay/relay_channel.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>

namespace tavorin::net::relay {
namespace {

class TcpChannel final : public RelayChannel {
 public:
  explicit TcpChannel(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    std::error_code ignored;
    // Turns off Nagle's algorithm, so a small frame does not wait for earlier data to be
    // acknowledged.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Asked now and kept, because a closed socket can no longer name its peer.
    auto remote = socket_.remote_endpoint(ignored);
    peer_ = ignored ? std::string("?") : remote.address().to_string() + ":" + std::to_string(remote.port());
  }
  // Small reads (the login's) go through a buffer, so that a run of frames
  // costs one system call rather than two per frame; the buffer is made on
  // first use and let go once read_some has emptied it.
  asio::awaitable<std::error_code> read_exact(std::span<uint8_t> into) override {
    // The buffer needs a size before the loop: a read into an empty one completes with 0 bytes,
    // and the loop would never advance.
    if (buffer_.empty()) buffer_.resize(kBuffer);
    while (!into.empty()) {
      if (begin_ == end_) {
        begin_ = end_ = 0;
        // The end of the stream arrives as an error, so a success brings at least one byte. After
        // an error, part of the caller's span may already be filled.
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        end_ = n;
      }
      // If 5 bytes are wanted and 100 arrive, 5 are copied and 95 stay for the next read.
      into = into.subspan(take_buffered(into));
    }
    co_return std::error_code();
  }
  // Straight into the caller's buffer, after what read_exact left buffered.
  asio::awaitable<std::error_code> read_some(std::span<uint8_t> into, size_t& got) override {
    got = 0;
    if (begin_ < end_) {
      // Leftovers are returned alone, even when `into` has more room, so the caller never waits on
      // the socket while data is at hand.
      got = take_buffered(into);
      if (begin_ == end_) buffer_ = {};
      co_return std::error_code();
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    got = n;
    co_return ec;
  }
  size_t read_now(std::span<uint8_t> into) override {
    // Bytes still buffered are older than those in the socket, so reading past them would break
    // the order of the stream; read_some has to fetch them first.
    if (begin_ < end_ || into.empty()) return 0;
    std::error_code ec;
    // Without non-blocking mode read_some would hold up the thread. The mode stays on, and the
    // asynchronous calls work with it too.
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    const size_t n = ec ? 0 : socket_.read_some(asio::buffer(into.data(), into.size()), ec);
    // 0 can mean no data yet, the end of the stream or a failure; the caller needs read_some to
    // tell them apart.
    return ec ? 0 : n;
  }
  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> bytes) override {
    // Sends in as many steps as it takes. No other write may start before it ends, or the bytes of
    // the two could interleave.
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  size_t write_now(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) return 0;
    std::error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    // May take only part of the bytes; the caller has to send the rest from offset n.
    const size_t n = ec ? 0 : socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    return ec ? 0 : n;
  }
  asio::awaitable<std::error_code> write_gather(std::span<const std::span<const uint8_t>> pieces) override {
    // The list holds pointers, not data, so the pieces must stay alive until the write ends.
    gather_.clear();
    for (const auto& piece : pieces) gather_.emplace_back(piece.data(), piece.size());
    auto [ec, n] = co_await asio::async_write(socket_, gather_, asio::experimental::as_tuple(asio::use_awaitable));
    // The list is not kept large for an idle client.
    if (gather_.capacity() > kKeptGather) gather_ = {};
    co_return ec;
  }
  void close() override {
    std::error_code ignored;
    // The shutdown lets data already queued go out before the peer sees the end of the stream.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  void abort() override {
    std::error_code ignored;
    // Lingering for zero seconds makes the close reset the connection and drop unsent data.
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }
  std::string peer_text() const override { return peer_; }

 private:
  size_t take_buffered(std::span<uint8_t> into) {
    const size_t take = std::min(into.size(), end_ - begin_);
    std::memcpy(into.data(), buffer_.data() + begin_, take);
    begin_ += take;
    return take;
  }

  asio::ip::tcp::socket socket_;
  std::string peer_;
  static constexpr size_t kBuffer = 4 << 10;
  std::vector<uint8_t> buffer_;
  // The unread bytes are those from begin_ up to end_; when the two are equal nothing is buffered.
  size_t begin_ = 0, end_ = 0;
  static constexpr size_t kKeptGather = 256;
  std::vector<asio::const_buffer> gather_;
};

}  // namespace

std::unique_ptr<RelayChannel> tcp_channel(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpChannel>(std::move(socket));
}

// The fallback for a channel that cannot gather: one copy, so that the pieces still go out in a
// single write_all.
asio::awaitable<std::error_code> RelayChannel::write_gather(std::span<const std::span<const uint8_t>> pieces) {
  std::vector<uint8_t> joined;
  size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  joined.reserve(total);
  for (const auto& piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  co_return co_await write_all(joined);
}

asio::awaitable<Result<FrameHeader>> read_header(RelayChannel& channel, bool allow_unknown) {
  std::array<uint8_t, kHeaderSize> header;
  if (auto ec = co_await channel.read_exact(header)) co_return Error(ec.message());
  co_return parse_header(header, allow_unknown);
}

// Rebuilds the header in front of the payload, so `frame` holds the whole frame as one run of
// bytes. After an error its payload is incomplete.
asio::awaitable<std::error_code> read_frame_into(RelayChannel& channel, const FrameHeader& header,
                                                 std::vector<uint8_t>& frame) {
  // A reused buffer of about this size is not filled with zeros first.
  frame.resize(kHeaderSize + header.length);
  frame[0] = static_cast<uint8_t>(header.type);
  // Big-endian: a length of 300 becomes 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<uint8_t>(header.length >> (24 - 8 * i));
  if (header.length == 0) co_return std::error_code();
  co_return co_await channel.read_exact(std::span(frame).subspan(kHeaderSize));
}

asio::awaitable<Result<Frame>> read_frame(RelayChannel& channel, bool allow_unknown) {
  std::array<uint8_t, kHeaderSize> header;
  if (auto ec = co_await channel.read_exact(header)) co_return Error(ec.message());
  // The header is parsed before the payload is allocated, so a refused header costs no memory.
  auto parsed = parse_header(header, allow_unknown);
  if (!parsed) co_return parsed.error();
  Frame frame{parsed->type, std::vector<uint8_t>(parsed->length)};
  if (parsed->length > 0)
    if (auto ec = co_await channel.read_exact(frame.payload)) co_return Error(ec.message());
  co_return frame;
}

}  // namespace tavorin::net::relay
