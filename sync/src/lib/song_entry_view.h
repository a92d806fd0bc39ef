// A song entry seen where its texts already stand, and the visitor that
// receives a catalog that way: a catalog can go from the host's answer to
// the peer's frame without a SongEntry made for every song in between.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/records.h"

namespace tavorin::sync {

// A SongEntry whose texts stand in memory someone else holds (a host's
// answer, a record): what writing an entry reads, without copying it first.
// Valid as long as that memory.
struct SongEntryView {
  std::string_view song_id;
  std::string_view title;
  std::optional<std::string_view> artist;
  std::string_view audio_hash;
  std::optional<std::string_view> tab_hash;
  std::optional<std::string_view> stems_version;
  bool needs_split = false;
  std::optional<std::string_view> details_version;

  static SongEntryView of(const SongEntry& entry) {
    auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
      if (text) return std::string_view(*text);
      return std::nullopt;
    };
    return {entry.song_id, entry.title,         view(entry.artist),      entry.audio_hash,
            view(entry.tab_hash), view(entry.stems_version), entry.needs_split, view(entry.details_version)};
  }
  SongEntry to_entry() const {
    auto text = [](std::optional<std::string_view> view) -> std::optional<std::string> {
      if (view) return std::string(*view);
      return std::nullopt;
    };
    return {std::string(song_id), std::string(title), text(artist),        std::string(audio_hash),
            text(tab_hash),       text(stems_version), needs_split, text(details_version)};
  }
};

// Receives a catalog in order: count() once with how many entries follow
// (at most), then entry() for each. The views are valid only during the call.
class CatalogVisitor {
 public:
  virtual void count(std::size_t entries) = 0;
  virtual void entry(const SongEntryView& entry) = 0;

 protected:
  ~CatalogVisitor() = default;
};

// A visitor that keeps the entries as SongEntry values; a second count()
// starts the list over.
struct CatalogEntries final : CatalogVisitor {
  std::vector<SongEntry> entries;
  void count(std::size_t) override { entries.clear(); }
  void entry(const SongEntryView& entry) override { entries.push_back(entry.to_entry()); }
};

}  // namespace tavorin::sync
