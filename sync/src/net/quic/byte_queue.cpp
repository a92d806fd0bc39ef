/*
 * Holds a stream's bytes as a run of chunks, appended at the back and dropped from the front, with
 * base_ as the stream offset of the first byte held. read and drop_until advance that front and
 * hand emptied chunks to pop_front, which keeps some of them for append. Operations that change
 * the footprint note it beforehand and report the difference to the account.
 */
#include "net/quic/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace tavorin::net {

ByteQueue::~ByteQueue() {
  if (account_ && footprint() > 0) account_->changed(footprint(), 0);
}

void ByteQueue::set_account(std::shared_ptr<ChunkAccount> account) {
  // The old account is released in full before the new one is charged, so the same bytes are never
  // counted in both.
  if (account_ && footprint() > 0) account_->changed(footprint(), 0);
  account_ = std::move(account);
  if (account_ && footprint() > 0) account_->changed(0, footprint());
}

size_t ByteQueue::free_capacity() const {
  // A caller's chunk at the back has no room of ours. With our last chunk filled to 10000 and two
  // spares, the result is 55536 + 131072 = 186608.
  size_t tail = chunks_.empty() || chunks_.back().owner ? 0 : kChunk - chunks_.back().end;
  return tail + spare_.size() * kChunk;
}

void ByteQueue::trim() {
  size_t before = footprint();
  spare_.clear();
  if (size_ == 0) {
    chunks_.clear();
    held_ = 0;
  }
  account(before);
}

void ByteQueue::append(const uint8_t* data, size_t n) {
  while (n > 0) {
    if (chunks_.empty() || chunks_.back().owner || chunks_.back().end == kChunk) {
      // A kept chunk back in use changes the footprint by nothing, a new one
      // by a chunk.
      const size_t before = footprint();
      std::unique_ptr<uint8_t[]> block;
      if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
      } else {
        block.reset(new uint8_t[kChunk]);
      }
      // Taken before the move below empties `block`.
      const uint8_t* bytes = block.get();
      held_ += kChunk;
      chunks_.push_back({std::move(block), nullptr, bytes, end(), 0, 0, kChunk});
      account(before);
    }
    Chunk& last = chunks_.back();
    size_t take = std::min(n, kChunk - last.end);
    std::memcpy(last.data.get() + last.end, data, take);
    last.end += take;
    size_ += take;
    data += take;
    n -= take;
  }
}

void ByteQueue::append_shared(std::shared_ptr<const void> owner, const uint8_t* data, size_t n) {
  if (n == 0) return;
  const size_t before = footprint();
  held_ += n;
  // `owner` must not be null: it is what marks the chunk as the caller's, so that append opens a
  // new chunk rather than writing here.
  chunks_.push_back({nullptr, std::move(owner), data, end(), 0, n, n});
  size_ += n;
  account(before);
}

size_t ByteQueue::read(uint8_t* out, size_t n) {
  size_t copied = 0;
  while (copied < n && size_ > 0) {
    Chunk& first = chunks_.front();
    size_t take = std::min(n - copied, first.end - first.begin);
    std::memcpy(out + copied, first.bytes + first.begin, take);
    first.begin += take;
    base_ += take;
    size_ -= take;
    copied += take;
    // An emptied chunk of ours can stay at the front while it is the last. Once another follows,
    // the next pass takes 0 bytes from it and drops it here.
    if (drained(first)) pop_front();
  }
  return copied;
}

void ByteQueue::unread(const uint8_t* data, size_t n) {
  if (n == 0) return;
  std::vector<uint8_t> rest(size_);
  read(rest.data(), rest.size());
  while (!chunks_.empty()) pop_front();
  // With 300 bytes held from offset 1000, putting back 200 reads up to 1300, then steps back 500
  // to 800. All chunks are gone by now, since their start offsets would no longer fit. The minimum
  // stops at 0 for bytes that never passed through the queue, such as those of a lent buffer.
  base_ -= std::min<uint64_t>(base_, n + rest.size());
  append(data, n);
  append(rest.data(), rest.size());
}

void ByteQueue::drop_until(uint64_t offset) {
  offset = std::min(offset, end());
  while (base_ < offset && size_ > 0) {
    Chunk& first = chunks_.front();
    size_t take = static_cast<size_t>(std::min<uint64_t>(offset - base_, first.end - first.begin));
    first.begin += take;
    base_ += take;
    size_ -= take;
    if (drained(first)) pop_front();
  }
}

// The caller's bytes are let go at once; a chunk of ours may be kept.
void ByteQueue::pop_front() {
  size_t before = footprint();
  Chunk& first = chunks_.front();
  held_ -= first.footprint;
  if (first.data && spare_.size() < max_spare_) spare_.push_back(std::move(first.data));
  chunks_.pop_front();
  // Every index has moved down by one, so the remembered one follows its chunk.
  if (last_piece_ > 0) --last_piece_;
  account(before);
}

size_t ByteQueue::pieces(uint64_t from, ngtcp2_vec* out, size_t max) const {
  if (from < base_ || from >= end()) return 0;
  // Chunks are in stream order: the one holding `from` is the last that
  // starts at or before it. Packets take the stream in order, so it is
  // mostly the chunk of the last call or the next one.
  auto holds = [&](size_t i) {
    return i < chunks_.size() && chunks_[i].start <= from &&
           (i + 1 == chunks_.size() || from < chunks_[i + 1].start);
  };
  size_t index = last_piece_;
  // The second test moves `index` on to the next chunk on purpose. A stale index does no harm, as
  // holds checks it against the current chunks.
  if (!holds(index) && !holds(++index)) {
    auto at = std::upper_bound(chunks_.begin(), chunks_.end(), from,
                               [](uint64_t offset, const Chunk& c) { return offset < c.start; });
    // The first chunk starts at or before base_, so `at` is never the beginning. With starts 0,
    // 65536 and 131072, offset 70000 finds index 2 and steps back to 1.
    index = static_cast<size_t>(at - chunks_.begin()) - 1;
  }
  last_piece_ = index;
  size_t count = 0;
  for (; index < chunks_.size() && count < max; ++index) {
    const Chunk& c = chunks_[index];
    size_t first = static_cast<size_t>(std::max<uint64_t>(from, c.start + c.begin) - c.start);
    if (first >= c.end) continue;
    out[count++] = {const_cast<uint8_t*>(c.bytes) + first, c.end - first};
  }
  return count;
}

}  // namespace tavorin::net
