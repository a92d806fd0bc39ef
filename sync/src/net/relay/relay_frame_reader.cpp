#include "net/relay/relay_frame_reader.h"

#include <algorithm>
#include <cstring>

#include "net/relay/relay_channel.h"

namespace tavorin::net::relay {

// Keeps the unread tail at the front, and sizes the buffer for what comes:
// larger after a read that filled it, or to hold a frame longer than it;
// small again after a read that used little of a grown one.
void FrameReader::make_room() {
  const size_t tail = end_ - begin_;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, tail);
    begin_ = 0;
    end_ = tail;
  }
  size_t size = buffer_.empty() ? kSmallest : buffer_.size();
  if (last_read_ > 0 && last_read_ == last_asked_ && size < kLargest) size *= 2;
  else if (size > kSmallest && last_read_ < size / 4) size = kSmallest;
  size = std::max({size, wanted_, tail + 1});
  if (size != buffer_.size()) {
    if (size < buffer_.size()) {
      std::vector<uint8_t> smaller(size);
      std::memcpy(smaller.data(), buffer_.data(), tail);
      buffer_.swap(smaller);
    } else {
      buffer_.resize(size);
    }
  }
}

asio::awaitable<std::error_code> FrameReader::fill() {
  make_room();
  last_asked_ = buffer_.size() - end_;
  size_t got = 0;
  if (auto ec = co_await channel_.read_some(std::span(buffer_).subspan(end_), got)) co_return ec;
  last_read_ = got;
  end_ += got;
  co_return std::error_code();
}

bool FrameReader::fill_now() {
  make_room();
  last_asked_ = buffer_.size() - end_;
  last_read_ = channel_.read_now(std::span(buffer_).subspan(end_));
  end_ += last_read_;
  return last_read_ > 0;
}

FrameReader::Next FrameReader::next(FrameView& out) {
  const size_t have = end_ - begin_;
  if (have < kHeaderSize) return Next::NeedMore;
  auto header = parse_header(std::span<const uint8_t, kHeaderSize>(buffer_.data() + begin_, kHeaderSize),
                             allow_unknown_);
  if (!header) return Next::Bad;
  const size_t size = kHeaderSize + header->length;
  if (have < size) {
    wanted_ = size;
    return Next::NeedMore;
  }
  out = FrameView{header->type, std::span(buffer_.data() + begin_, size)};
  begin_ += size;
  wanted_ = 0;
  return Next::Frame;
}

}  // namespace tavorin::net::relay
