// Frames over in-memory pipes, read and written by real coroutines on an
// io_context: the length rule, early ends, stream failures, and that a
// reader takes exactly one frame off the stream.
#include "lib/frame.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/memory_stream.h"
#include "lib/tests/run_coroutine.h"

namespace tavorin::sync {
namespace {

using ::testing::HasSubstr;
using testing::run_to_completion;

using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes frame_of(const std::string& body) {
  Bytes frame = header(static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

class FrameTest : public ::testing::Test {
 protected:
  // Puts bytes into the pipe as a peer would have sent them.
  void send(const Bytes& bytes) {
    auto sent = run_to_completion(io_, pipe_.write_all(bytes));
    ASSERT_TRUE(sent.ok());
  }

  Result<Request> read_request() { return run_to_completion(io_, read_frame<Request>(pipe_)); }
  Result<Response> read_response() { return run_to_completion(io_, read_frame<Response>(pipe_)); }

  // Everything left in the pipe after the reader is done.
  Bytes rest() {
    pipe_.finish();
    Bytes left(pipe_.buffered());
    auto got = run_to_completion(io_, pipe_.read_exact(left));
    EXPECT_TRUE(got.ok());
    return left;
  }

  asio::io_context io_;
  MemoryPipe pipe_{io_.get_executor()};
};

TEST_F(FrameTest, WritesLengthThenCompactJson) {
  auto written = run_to_completion(io_, write_frame(pipe_, Request{request::Details{"s-1"}}));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(rest(), frame_of(R"({"type":"details","id":"s-1"})"));
}

// The reader waits for bytes that arrive in pieces, and leaves what follows
// the frame (a song's bytes) on the stream.
TEST_F(FrameTest, ReadsAFrameArrivingInPiecesAndNothingAfterIt) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
    MemoryPipe pipe(io_.get_executor(), piece);
    const Response song = response::Song{10, "ab", 4};
    std::optional<Result<Response>> read;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { read.emplace(co_await read_frame<Response>(pipe)); },
                   asio::detached);
    io_.poll();  // the reader is now waiting for its header
    ASSERT_FALSE(read.has_value());

    auto written = run_to_completion(io_, write_frame(pipe, song));
    ASSERT_TRUE(written.ok());
    auto file_bytes = run_to_completion(io_, pipe.write_all(bytes_of("567890")));
    ASSERT_TRUE(file_bytes.ok());
    io_.restart();
    io_.poll();

    ASSERT_TRUE(read.has_value()) << "piece " << piece;
    ASSERT_TRUE(read->ok()) << read->error().message();
    EXPECT_EQ(read->value(), song);
    EXPECT_EQ(pipe.buffered(), 6u) << "piece " << piece;
  }
}

TEST_F(FrameTest, ReadsABodyOfExactlyTheLimit) {
  const std::string prefix = R"({"type":"details","json":")";
  const std::string details(kMaxFrameBody - prefix.size() - 2, 'x');
  const Response message = response::Details{details};

  auto written = run_to_completion(io_, write_frame(pipe_, message));
  ASSERT_TRUE(written.ok());
  ASSERT_EQ(pipe_.buffered(), 4u + kMaxFrameBody);
  auto read = read_response();
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, message);
}

// A frame above 16 MiB is refused from its header alone: the bytes after the
// header are still on the stream.
TEST_F(FrameTest, RefusesALongerFrameWithoutReadingItsBody) {
  for (std::uint32_t length : {kMaxFrameBody + 1, std::uint32_t{0xFFFFFFFF}}) {
    const Bytes body_start = bytes_of(R"({"type":"sources"})");
    Bytes sent = header(length);
    sent.insert(sent.end(), body_start.begin(), body_start.end());
    MemoryPipe pipe(io_.get_executor());
    ASSERT_TRUE(run_to_completion(io_, pipe.write_all(sent)).ok());
    pipe.finish();

    auto read = run_to_completion(io_, read_frame<Request>(pipe));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), SyncError::failed("a frame too long to be ours"));
    Bytes left(pipe.buffered());
    ASSERT_TRUE(run_to_completion(io_, pipe.read_exact(left)).ok());
    EXPECT_EQ(left, body_start) << "length " << length;
  }
}

// Sits between the reader and a pipe and remembers, for every read, how much
// room the reader offered against what had arrived by then.
class RoomWatcher final : public ByteReader {
 public:
  explicit RoomWatcher(MemoryPipe& pipe) : pipe_(pipe) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    worst_ = std::max(worst_, buffer.size() > 2 * arrived_ ? buffer.size() - 2 * arrived_ : 0);
    Result<std::size_t> got = co_await pipe_.read_some(buffer);
    if (got) arrived_ += *got;
    co_return got;
  }
  // The most a read was offered beyond twice the bytes that had arrived.
  std::size_t worst() const { return worst_; }

 private:
  MemoryPipe& pipe_;
  std::size_t arrived_ = 0;
  std::size_t worst_ = 0;
};

// What a frame holds grows with the bytes that arrive, not with what its
// header announces: a peer that announces 16 MiB and sends a few bytes (or a
// few MiB in small pieces) costs about what it sent.
TEST_F(FrameTest, RoomGrowsWithTheBytesThatArriveNotWithTheAnnouncement) {
  struct Case {
    const char* name;
    std::size_t sent;   // body bytes after a header announcing kMaxFrameBody
    std::size_t piece;  // most bytes one read delivers
  };
  const Case cases[] = {
      {"nothing after the header", 0, 1 << 20},
      {"one byte", 1, 1 << 20},
      {"3 MiB in 1,000-byte pieces", 3 << 20, 1000},
      {"the whole body at once", kMaxFrameBody, kMaxFrameBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPipe pipe(io_.get_executor(), c.piece);
    Bytes sent = header(kMaxFrameBody);
    sent.resize(4 + c.sent, 'x');
    ASSERT_TRUE(run_to_completion(io_, pipe.write_all(sent)).ok());
    pipe.finish();
    RoomWatcher watcher(pipe);
    auto read = run_to_completion(io_, read_frame<Request>(watcher));
    EXPECT_FALSE(read.ok());
    EXPECT_LE(watcher.worst(), 64u * 1024);
  }
}

// A thread keeps the memory of its last frame for the next one. Reused, it
// still offers no more room than the bytes that arrived allow, and a frame
// read or written into it holds nothing of the frame before.
TEST_F(FrameTest, ReusedMemoryOffersNoMoreRoomAndKeepsNothingOfTheFrameBefore) {
  const std::string long_id(600 * 1024, 'a');
  const Response large{response::Details{long_id}};
  auto read_back = [&](const Bytes& sent) {
    MemoryPipe pipe(io_.get_executor());
    EXPECT_TRUE(run_to_completion(io_, pipe.write_all(sent)).ok());
    pipe.finish();
    return run_to_completion(io_, read_frame<Response>(pipe));
  };
  auto written = [&](const Response& message) {
    MemoryPipe pipe(io_.get_executor());
    EXPECT_TRUE(run_to_completion(io_, write_frame(pipe, message)).ok());
    pipe.finish();
    Bytes bytes(pipe.buffered());
    EXPECT_TRUE(run_to_completion(io_, pipe.read_exact(bytes)).ok());
    return bytes;
  };

  const Bytes large_frame = written(large);
  auto large_read = read_back(large_frame);
  ASSERT_TRUE(large_read.ok()) << large_read.error().message();
  EXPECT_EQ(*large_read, large);

  // The memory of the large frame is now this thread's spare.
  MemoryPipe pipe(io_.get_executor());
  Bytes announced = header(kMaxFrameBody);
  announced.push_back('x');
  ASSERT_TRUE(run_to_completion(io_, pipe.write_all(announced)).ok());
  pipe.finish();
  RoomWatcher watcher(pipe);
  EXPECT_FALSE(run_to_completion(io_, read_frame<Request>(watcher)).ok());
  EXPECT_LE(watcher.worst(), 64u * 1024);

  const Response small{response::Details{"b"}};
  EXPECT_EQ(written(small), frame_of(R"({"type":"details","json":"b"})"));
  auto small_read = read_back(frame_of(R"({"type":"details","json":"b"})"));
  ASSERT_TRUE(small_read.ok()) << small_read.error().message();
  EXPECT_EQ(*small_read, small);
  // A body cut short reads as cut short, not as the bytes left from before.
  Bytes cut = header(40);
  cut.insert(cut.end(), {'{', '"'});
  auto cut_read = read_back(cut);
  ASSERT_FALSE(cut_read.ok());
  EXPECT_EQ(cut_read.error(), SyncError::failed("the stream ended after 2 of 40 bytes"));
}

struct UnreadableBody {
  const char* name;
  std::string body;
  const char* error;
};

TEST_F(FrameTest, ReportsTheJsonErrorOfAnUnreadableBody) {
  const UnreadableBody cases[] = {
      {"an empty body", "", "unexpected end of input"},
      {"a repeated key", R"({"type":"song","id":"a","offset":0,"id":"b"})", R"(duplicate key "id")"},
      {"an unknown type", R"({"type":"shutdown"})", R"(unknown request type "shutdown")"},
      {"a response where a request belongs", R"({"type":"missing"})", R"(unknown request type "missing")"},
      {"whitespace only", "  ", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    MemoryPipe pipe(io_.get_executor());
    ASSERT_TRUE(run_to_completion(io_, pipe.write_all(frame_of(c.body))).ok());
    auto read = run_to_completion(io_, read_frame<Request>(pipe));
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().kind(), SyncError::Kind::Failed);
    EXPECT_THAT(read.error().message(), HasSubstr(c.error)) << c.name;
  }
}

struct BrokenStream {
  const char* name;
  Bytes sent;
  const char* failure;  // the stream's failure after `sent`, or nullptr for its end
  std::string error;
};

TEST_F(FrameTest, CarriesEarlyEndsAndStreamFailures) {
  const Bytes partial_body = [] {
    Bytes b = header(20);
    b.insert(b.end(), {'{', '"', 't'});
    return b;
  }();
  const BrokenStream cases[] = {
      {"ends before anything", {}, nullptr, "the stream ended after 0 of 4 bytes"},
      {"ends inside the header", {0, 0, 0}, nullptr, "the stream ended after 3 of 4 bytes"},
      {"ends inside the body", partial_body, nullptr, "the stream ended after 3 of 20 bytes"},
      {"fails inside the header", {0}, "connection lost: timed out", "connection lost: timed out"},
      {"fails inside the body", partial_body, "stream reset by peer: 403", "stream reset by peer: 403"},
  };
  for (const auto& c : cases) {
    MemoryPipe pipe(io_.get_executor());
    ASSERT_TRUE(run_to_completion(io_, pipe.write_all(c.sent)).ok());
    if (c.failure) {
      pipe.fail(c.failure);
    } else {
      pipe.finish();
    }
    auto read = run_to_completion(io_, read_frame<Response>(pipe));
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error(), SyncError::failed(c.error)) << c.name;
  }
}

TEST_F(FrameTest, WriterReportsWhyNothingWentOut) {
  // A string that is not UTF-8 cannot be written; nothing reaches the stream.
  auto bad_text = run_to_completion(io_, write_frame(pipe_, Response{response::Details{"\xff"}}));
  ASSERT_FALSE(bad_text.ok());
  EXPECT_THAT(bad_text.error().message(), HasSubstr("UTF-8"));
  EXPECT_EQ(pipe_.buffered(), 0u);

  pipe_.refuse_writes("stream stopped by peer: 0");
  auto stopped = run_to_completion(io_, write_frame(pipe_, Request{request::Sources{}}));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), SyncError::failed("stream stopped by peer: 0"));
}

}  // namespace
}  // namespace tavorin::sync
