#include "net/path.h"

#include <algorithm>

namespace tavorin::net {

RemotePath::RemotePath(std::vector<SockAddr> candidates) : candidates_(std::move(candidates)) {
  if (!candidates_.empty()) quic_address_ = candidates_.front();
}

RemotePath RemotePath::observed(const SockAddr& from) {
  RemotePath path;
  path.quic_address_ = from;
  path.answered_ = from;
  path.pinned_ = true;
  return path;
}

std::span<const SockAddr> RemotePath::destinations() const {
  if (pinned_) return {&answered_, 1};
  return candidates_;
}

void RemotePath::heard_from(const SockAddr& from) {
  if (pinned_) return;  // no migration: the first address that answered stays
  if (std::find(candidates_.begin(), candidates_.end(), from) == candidates_.end()) return;
  answered_ = from;
  pinned_ = true;
}

}  // namespace tavorin::net
