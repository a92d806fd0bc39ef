#include "testkit/host_records.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "testkit/host_codec.h"

namespace tavorin::testkit {

namespace {

// Encoded, a string takes its count and its bytes; an optional one more byte.
size_t encoded_size(const std::string& s) { return 4 + s.size(); }
size_t encoded_size(const std::optional<std::string>& s) { return 1 + (s ? encoded_size(*s) : 0); }

// Writers into room already made for them, each moving `at` past its value.
void put_i32(char*& at, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) *at++ = static_cast<char>(u >> shift);
}
void put_u8(char*& at, uint8_t v) { *at++ = static_cast<char>(v); }
void put_str(char*& at, const std::string& s) {
  put_i32(at, static_cast<int32_t>(s.size()));
  std::memcpy(at, s.data(), s.size());
  at += s.size();
}
void put_opt(char*& at, const std::optional<std::string>& s) {
  put_u8(at, s ? 1 : 0);
  if (s) put_str(at, *s);
}

}  // namespace

// A whole catalog is measured first and written into room for exactly it.
std::string encode(const std::vector<Song>& songs) {
  size_t size = 4;
  for (const auto& s : songs) {
    size += encoded_size(s.song_id) + encoded_size(s.title) + encoded_size(s.artist) + encoded_size(s.audio_hash) +
            2 + 1 + encoded_size(s.details_version);
  }
  std::string bytes(size, '\0');
  char* at = bytes.data();
  put_i32(at, static_cast<int32_t>(songs.size()));
  for (const auto& s : songs) {
    put_str(at, s.song_id);
    put_str(at, s.title);
    put_opt(at, s.artist);
    put_str(at, s.audio_hash);
    put_opt(at, std::nullopt);  // tab_hash
    put_opt(at, std::nullopt);  // stems_version
    put_u8(at, s.needs_split ? 1 : 0);
    put_opt(at, s.details_version);
  }
  return bytes;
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
