#include "testkit/host_records.h"

#include <stdexcept>

#include "testkit/host_codec.h"

namespace tavorin::testkit {

namespace {

// Encoded, a string takes its count and its bytes; an optional one more byte.
size_t encoded_size(const std::string& s) { return 4 + s.size(); }
size_t encoded_size(const std::optional<std::string>& s) { return 1 + (s ? encoded_size(*s) : 0); }

}  // namespace

// A whole catalog is measured first, so that it is written into room made once.
std::string encode(const std::vector<Song>& songs) {
  size_t size = 4;
  for (const auto& s : songs) {
    size += encoded_size(s.song_id) + encoded_size(s.title) + encoded_size(s.artist) + encoded_size(s.audio_hash) +
            2 + 1 + encoded_size(s.details_version);
  }
  Encoder e;
  e.reserve(size).i32(static_cast<int32_t>(songs.size()));
  for (const auto& s : songs) {
    e.str(s.song_id).str(s.title).opt(s.artist).str(s.audio_hash).opt(std::nullopt).opt(std::nullopt);
    e.flag(s.needs_split).opt(s.details_version);
  }
  return e.release();
}

std::vector<Song> decode_songs(std::string_view bytes) {
  Decoder d(bytes);
  std::vector<Song> songs(static_cast<size_t>(d.i32()));
  for (auto& s : songs) {
    s.song_id = d.str();
    s.title = d.str();
    s.artist = d.opt();
    s.audio_hash = d.str();
    d.opt();
    d.opt();
    s.needs_split = d.flag();
    s.details_version = d.opt();
  }
  if (!d.done()) throw std::runtime_error("junk after songs");
  return songs;
}

std::string encode(const std::vector<Source>& sources) {
  Encoder e;
  e.i32(static_cast<int32_t>(sources.size()));
  for (const auto& s : sources) {
    e.str(s.source_id).str(s.kind).str(s.name).str(s.address).i32(static_cast<int32_t>(s.alternate_addresses.size()));
    for (const auto& a : s.alternate_addresses) e.str(a);
    e.opt(std::nullopt).opt(std::nullopt).opt(std::nullopt).opt(s.username).opt(std::nullopt);
    e.flag(s.legacy_auth).str(s.secret);
  }
  return e.bytes();
}

std::vector<Source> decode_sources(std::string_view bytes) {
  Decoder d(bytes);
  std::vector<Source> sources(static_cast<size_t>(d.i32()));
  for (auto& s : sources) {
    s.source_id = d.str();
    s.kind = d.str();
    s.name = d.str();
    s.address = d.str();
    s.alternate_addresses.resize(static_cast<size_t>(d.i32()));
    for (auto& a : s.alternate_addresses) a = d.str();
    d.opt();
    d.opt();
    d.opt();
    s.username = d.opt();
    d.opt();
    s.legacy_auth = d.flag();
    s.secret = d.str();
  }
  if (!d.done()) throw std::runtime_error("junk after sources");
  return sources;
}

}  // namespace tavorin::testkit
