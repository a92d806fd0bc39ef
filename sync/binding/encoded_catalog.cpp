/*
 * Builds the sequence in one pass: a zero count goes in first, entries are appended and tallied,
 * and release() overwrites the count with the tally, so the number announced to count() only sizes
 * the reservation.
 */
#include "binding/encoded_catalog.h"

namespace tavorin::binding {

void EncodedCatalog::count(size_t entries) {
  out_ = std::make_unique<Writer>();
  out_->reserve(4 + entries * Codec<sync::SongEntryView>::kLeastBytes);
  out_->put_count(0, "sequence");  // the count, written once the entries are known
  entries_ = 0;
}

void EncodedCatalog::entry(const sync::SongEntryView& entry) {
  if (!out_) count(0);
  Codec<sync::SongEntryView>::write(*out_, entry);
  ++entries_;
}

TavorinSyncBuffer EncodedCatalog::release() {
  if (!out_) count(0);
  out_->patch_count(0, entries_, "sequence");
  TavorinSyncBuffer buffer = out_->release();
  out_.reset();
  entries_ = 0;
  return buffer;
}

}  // namespace tavorin::binding
