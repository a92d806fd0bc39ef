// EncodedCatalog: a catalog written in the value encoding of a sequence of
// SongEntry while it is read from a peer's answer (a CatalogVisitor), so
// that fetch_catalog's result is ready for the host without a SongEntry
// made for each song and lowered afterwards. The bytes are the ones
// lower<std::vector<sync::SongEntry>> gives for the same entries.
#pragma once

#include <cstddef>
#include <memory>

#include "binding/codec.h"
#include "lib/song_entry_view.h"
#include "tavorin_sync/tavorin_sync.h"

namespace tavorin::binding {

class EncodedCatalog final : public sync::CatalogVisitor {
 public:
  // Starts over, with room for `entries` of the smallest size.
  void count(size_t entries) override;
  void entry(const sync::SongEntryView& entry) override;

  // The encoding as a buffer for the host (an empty sequence when nothing
  // was given); this catalog is then empty. Throws LowerError for more
  // entries than the encoding can count.
  TavorinSyncBuffer release();

 private:
  std::unique_ptr<Writer> out_;  // movable, unlike the Writer
  size_t entries_ = 0;
};

}  // namespace tavorin::binding
