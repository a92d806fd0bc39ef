// The sync library's records as a host holds them, with their byte
// encoding: SongEntry (as Song) and SourceEntry (as Source). Fields the tests
// and tools never set are written as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavorin::testkit {

struct Song {
  std::string song_id;
  std::string title;
  std::optional<std::string> artist;
  std::string audio_hash;
  bool needs_split = false;
  std::optional<std::string> details_version;
  bool operator==(const Song&) const = default;
};

struct Source {
  std::string source_id, kind, name, address;
  std::vector<std::string> alternate_addresses;
  std::optional<std::string> username;
  bool legacy_auth = false;
  std::string secret;
  bool operator==(const Source&) const = default;
};

std::string encode(const std::vector<Song>& songs);
std::string encode(const std::vector<Source>& sources);
// Throw std::runtime_error for bytes that are not exactly such a sequence.
std::vector<Song> decode_songs(std::string_view bytes);
std::vector<Source> decode_sources(std::string_view bytes);

}  // namespace tavorin::testkit
