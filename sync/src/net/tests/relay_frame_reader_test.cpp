// Frames taken out of a relay channel's reads: whole and in order however
// the bytes are cut, bad headers refused before their payload, and a buffer
// that grows for a busy peer and shrinks for an idle one.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "net/fuzz/memory_channel.h"
#include "net/relay/relay_frame_reader.h"
#include "net/relay/relay_protocol.h"
#include "testkit/net_loop.h"

namespace tavorin::net::relay {
namespace {

using fuzzing::MemoryChannel;

struct Taken {
  std::vector<std::vector<uint8_t>> frames;
  bool bad = false;
  std::vector<size_t> buffer_sizes;  // after each read
};

// Gives the reader `stream` in pieces of `cut` bytes, one read each, and
// collects what it hands out.
Taken read_in_pieces(const std::vector<uint8_t>& stream, size_t cut, bool allow_unknown = false) {
  asio::io_context io;
  auto wire = std::make_shared<MemoryChannel::Wire>(io.get_executor());
  MemoryChannel channel(wire);
  Taken taken;
  auto run = [&]() -> asio::awaitable<void> {
    FrameReader reader(channel, allow_unknown);
    FrameView frame;
    for (size_t at = 0; at < stream.size() && !taken.bad;) {
      const size_t n = std::min(cut, stream.size() - at);
      wire->give(std::span(stream).subspan(at, n));
      at += n;
      // What was given may take several reads when it outgrows the buffer.
      while (wire->read < wire->in.size()) {
        if (co_await reader.fill()) co_return;
        taken.buffer_sizes.push_back(reader.buffer_size());
        FrameReader::Next next;
        while ((next = reader.next(frame)) == FrameReader::Next::Frame)
          taken.frames.emplace_back(frame.bytes.begin(), frame.bytes.end());
        if (next == FrameReader::Next::Bad) {
          taken.bad = true;
          co_return;
        }
      }
    }
  };
  auto done = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  done.get();
  return taken;
}

std::vector<std::vector<uint8_t>> sample_frames() {
  std::vector<std::vector<uint8_t>> frames;
  PeerKey peer{};
  peer[0] = 9;
  for (size_t size : {0u, 1u, 1444u, 1444u, 75u, 30000u, 65535u, 1444u})
    frames.push_back(datagram_frame(FrameType::Receive, peer, testkit::pattern(size, static_cast<uint32_t>(size))));
  frames.push_back(encode_frame(FrameType::Pong, std::vector<uint8_t>(8, 1)));
  frames.push_back(encode_frame(FrameType::AuthOk));
  return frames;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

TEST(RelayFrameReader, FramesComeOutWholeAndInOrderHoweverTheBytesAreCut) {
  const auto frames = sample_frames();
  const auto stream = joined(frames);
  for (size_t cut : {size_t{1}, size_t{4}, size_t{5}, size_t{6}, size_t{1481}, size_t{16384}, size_t{70000},
                     stream.size()}) {
    const auto taken = read_in_pieces(stream, cut);
    EXPECT_FALSE(taken.bad) << cut;
    EXPECT_EQ(taken.frames, frames) << "pieces of " << cut;
  }
}

TEST(RelayFrameReader, BadHeadersAreRefusedBeforeTheirPayload) {
  struct Case {
    const char* what;
    std::vector<uint8_t> header;
    bool allow_unknown;
    bool bad;
  } cases[] = {
      {"longer than any frame", {5, 0x00, 0x01, 0x00, 0x25}, false, true},
      {"length field all ones", {6, 0xff, 0xff, 0xff, 0xff}, true, true},
      {"unknown type", {200, 0, 0, 0, 3}, false, true},
      {"unknown type, allowed", {200, 0, 0, 0, 3}, true, false},
  };
  for (const auto& c : cases) {
    // A good frame first, then the header alone: its payload never comes.
    auto stream = encode_frame(FrameType::Ping, std::vector<uint8_t>(8, 2));
    stream.insert(stream.end(), c.header.begin(), c.header.end());
    const auto taken = read_in_pieces(stream, stream.size(), c.allow_unknown);
    EXPECT_EQ(taken.bad, c.bad) << c.what;
    EXPECT_EQ(taken.frames.size(), 1u) << c.what;
  }
}

TEST(RelayFrameReader, BufferGrowsForABusyPeerAndShrinksWhenItQuietens) {
  PeerKey peer{};
  std::vector<uint8_t> busy;
  while (busy.size() < 2 * FrameReader::kLargest)
    append_datagram_frames(busy, FrameType::Receive, peer, testkit::pattern(1444 * 40, 3), 1444);
  auto stream = busy;
  constexpr size_t kPings = FrameReader::kShrinkAfter + 2;
  for (size_t i = 0; i < kPings; ++i) {
    const auto ping = encode_frame(FrameType::Ping, std::vector<uint8_t>(8, 3));
    stream.insert(stream.end(), ping.begin(), ping.end());
  }
  // All of the busy part at once, then the pings one read each: the buffer
  // stays grown for a while, then shrinks.
  asio::io_context io;
  auto wire = std::make_shared<MemoryChannel::Wire>(io.get_executor());
  MemoryChannel channel(wire);
  std::vector<size_t> sizes;
  size_t frames = 0;
  auto run = [&]() -> asio::awaitable<void> {
    FrameReader reader(channel);
    FrameView frame;
    wire->give(busy);
    size_t given = busy.size();
    while (true) {
      if (wire->read == wire->in.size()) {
        if (given == stream.size()) co_return;
        wire->give(std::span(stream).subspan(given, kHeaderSize + 8));
        given += kHeaderSize + 8;
      }
      if (co_await reader.fill()) co_return;
      sizes.push_back(reader.buffer_size());
      while (reader.next(frame) == FrameReader::Next::Frame) ++frames;
    }
  };
  auto done = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  done.get();
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.front(), FrameReader::kSmallest);
  EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), FrameReader::kLargest);
  EXPECT_EQ(sizes[sizes.size() - kPings + 1], FrameReader::kLargest);
  EXPECT_EQ(sizes.back(), FrameReader::kSmallest);
  EXPECT_EQ(frames, busy.size() / (kHeaderSize + 32 + 1444) + kPings);
}

// What comes while a read's frames are handled is taken without a wait, and
// a frame cut across the two reads comes out whole.
TEST(RelayFrameReader, WhatHasComeSinceIsTakenWithoutWaiting) {
  asio::io_context io;
  auto wire = std::make_shared<MemoryChannel::Wire>(io.get_executor());
  MemoryChannel channel(wire);
  const auto frames = sample_frames();
  const auto stream = joined(frames);
  std::vector<std::vector<uint8_t>> taken;
  bool nothing_yet = false;
  auto run = [&]() -> asio::awaitable<void> {
    FrameReader reader(channel);
    FrameView frame;
    wire->give(std::span(stream).subspan(0, 3000));
    if (co_await reader.fill()) co_return;
    while (reader.next(frame) == FrameReader::Next::Frame) taken.emplace_back(frame.bytes.begin(), frame.bytes.end());
    nothing_yet = !reader.fill_now();
    wire->give(std::span(stream).subspan(3000));
    while (reader.fill_now())
      while (reader.next(frame) == FrameReader::Next::Frame) taken.emplace_back(frame.bytes.begin(), frame.bytes.end());
  };
  auto done = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  done.get();
  EXPECT_TRUE(nothing_yet);
  EXPECT_EQ(taken, frames);
}

}  // namespace
}  // namespace tavorin::net::relay
