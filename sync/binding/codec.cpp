/*
 * Turns song entries, source entries and sync errors into buffer bytes and back, and converts the
 * raw strings and i8 flags that are passed outside that encoding. The record codecs are plain
 * lists of put and get calls, each picking its codec from the field's type. The order of those
 * calls is therefore the wire layout, and a write list and its read list have to change together.
 * Song entries have one such pair, on the view type.
 */
#include "binding/codec.h"

namespace tavorin::binding {

using sync::SongEntry;
using sync::SourceEntry;
using sync::SyncError;

namespace {

template <class T>
void put(Writer& out, const T& value) {
  Codec<T>::write(out, value);
}

template <class T>
void get(Reader& in, T& value) {
  value = Codec<T>::read(in);
}

}  // namespace

void Codec<SongEntry>::write(Writer& out, const SongEntry& entry) {
  Codec<sync::SongEntryView>::write(out, sync::SongEntryView::of(entry));
}

void Codec<sync::SongEntryView>::write(Writer& out, const sync::SongEntryView& entry) {
  put(out, entry.song_id);
  put(out, entry.title);
  put(out, entry.artist);
  put(out, entry.audio_hash);
  put(out, entry.tab_hash);
  put(out, entry.stems_version);
  put(out, entry.needs_split);
  put(out, entry.details_version);
}

// The view borrows the reader's bytes, so it is turned into an entry here, while the buffer still
// exists; lift() frees that buffer when it returns.
SongEntry Codec<SongEntry>::read(Reader& in) { return Codec<sync::SongEntryView>::read(in).to_entry(); }

sync::SongEntryView Codec<sync::SongEntryView>::read(Reader& in) {
  sync::SongEntryView entry;
  get(in, entry.song_id);
  get(in, entry.title);
  get(in, entry.artist);
  get(in, entry.audio_hash);
  get(in, entry.tab_hash);
  get(in, entry.stems_version);
  get(in, entry.needs_split);
  get(in, entry.details_version);
  return entry;
}

void Codec<SourceEntry>::write(Writer& out, const SourceEntry& entry) {
  put(out, entry.source_id);
  put(out, entry.kind);
  put(out, entry.name);
  put(out, entry.address);
  put(out, entry.alternate_addresses);
  put(out, entry.download_address);
  put(out, entry.tab_address);
  put(out, entry.tab_download_address);
  put(out, entry.username);
  put(out, entry.user_id);
  put(out, entry.legacy_auth);
  put(out, entry.secret);
}

SourceEntry Codec<SourceEntry>::read(Reader& in) {
  // Nothing on the wire names a field. Two fields of the same type read in the wrong order would
  // decode without an error and end up swapped.
  SourceEntry entry;
  get(in, entry.source_id);
  get(in, entry.kind);
  get(in, entry.name);
  get(in, entry.address);
  get(in, entry.alternate_addresses);
  get(in, entry.download_address);
  get(in, entry.tab_address);
  get(in, entry.tab_download_address);
  get(in, entry.username);
  get(in, entry.user_id);
  get(in, entry.legacy_auth);
  get(in, entry.secret);
  return entry;
}

void Codec<SyncError>::write(Writer& out, const SyncError& error) {
  // The enumerator's own value is the wire index, so renumbering Kind changes the encoding. Only
  // Failed is followed by a string; the other kinds take four bytes in all.
  put(out, static_cast<int32_t>(error.kind()));
  if (error.kind() == SyncError::Kind::Failed) put(out, error.message());
}

SyncError Codec<SyncError>::read(Reader& in) {
  auto index = Codec<int32_t>::read(in);
  switch (static_cast<SyncError::Kind>(index)) {
    case SyncError::Kind::Failed: return SyncError::failed(Codec<std::string>::read(in));
    case SyncError::Kind::Unreachable: return SyncError::unreachable();
    case SyncError::Kind::NotAllowed: return SyncError::not_allowed();
    case SyncError::Kind::NotFound: return SyncError::not_found();
    case SyncError::Kind::OldVersion: return SyncError::old_version();
  }
  // An index that matches no case leaves the switch and ends here.
  throw LiftError("unexpected variant index for SyncError (" + std::to_string(index) + ")");
}

std::string lift_raw_string(TavorinSyncBuffer buffer) {
  // Frees the host's buffer on every way out, also when checked_bytes() throws; the returned
  // string is a copy made before that.
  OwnedBuffer owned(buffer);
  auto bytes = owned.checked_bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TavorinSyncBuffer lower_raw_string(std::string_view text) { return make_buffer(text); }

bool lift_bool_scalar(int8_t value) {
  // A value such as 2 or -1 is refused, not taken as true.
  if (value != 0 && value != 1) throw LiftError("unexpected byte for Boolean");
  return value == 1;
}

}  // namespace tavorin::binding
