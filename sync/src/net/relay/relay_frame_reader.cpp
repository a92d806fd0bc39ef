#include "net/relay/relay_frame_reader.h"

#include <algorithm>
#include <cstring>

#include "net/relay/relay_channel.h"

namespace tavorin::net::relay {

// Keeps the unread tail at the front, and sizes the buffer for what comes:
// larger after a read that filled it, or to hold a frame longer than it;
// small again after a run of reads that used little of a grown one.
void FrameReader::make_room() {
  const size_t tail = end_ - begin_;
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, tail);
    begin_ = 0;
    end_ = tail;
  }
  size_t size = size_ == 0 ? kSmallest : size_;
  small_reads_ = last_read_ < size / 4 ? small_reads_ + 1 : 0;
  if (last_read_ > 0 && last_read_ == last_asked_ && size < kLargest) size *= 2;
  else if (size > kSmallest && small_reads_ >= kShrinkAfter) size = kSmallest;
  size = std::max({size, wanted_, tail + 1});
  if (size != size_) resize(size);
}

void FrameReader::resize(size_t size) {
  auto fresh = std::make_unique_for_overwrite<uint8_t[]>(size);
  if (end_ > 0) std::memcpy(fresh.get(), buffer_.get(), end_);
  buffer_ = std::move(fresh);
  size_ = size;
  small_reads_ = 0;
}

asio::awaitable<std::error_code> FrameReader::fill() {
  make_room();
  last_asked_ = size_ - end_;
  size_t got = 0;
  if (auto ec = co_await channel_.read_some(std::span(buffer_.get() + end_, size_ - end_), got)) co_return ec;
  last_read_ = got;
  end_ += got;
  co_return std::error_code();
}

bool FrameReader::fill_now() {
  make_room();
  last_asked_ = size_ - end_;
  last_read_ = channel_.read_now(std::span(buffer_.get() + end_, size_ - end_));
  end_ += last_read_;
  return last_read_ > 0;
}

FrameReader::Next FrameReader::next(FrameView& out) {
  const size_t have = end_ - begin_;
  if (have < kHeaderSize) return Next::NeedMore;
  auto header = parse_header(std::span<const uint8_t, kHeaderSize>(buffer_.get() + begin_, kHeaderSize),
                             allow_unknown_);
  if (!header) return Next::Bad;
  const size_t size = kHeaderSize + header->length;
  if (have < size) {
    wanted_ = size;
    return Next::NeedMore;
  }
  out = FrameView{header->type, std::span(buffer_.get() + begin_, size)};
  begin_ += size;
  wanted_ = 0;
  return Next::Frame;
}

}  // namespace tavorin::net::relay
