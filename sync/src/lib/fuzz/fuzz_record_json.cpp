// Song and source entries parsed from arbitrary text: never a crash or a
// leak, the same verdict, value or reason as the document-tree reference,
// and whatever is read writes back to the same entry. Entries built from the
// same bytes (their strings need not be UTF-8) are written byte for byte as
// the reference writes them, or refused with its text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/fuzz/reference_check.h"
#include "lib/fuzz/round_trip_check.h"
#include "lib/fuzz/tree_json_reference.h"
#include "lib/record_json.h"

using namespace tavorin::sync;

namespace {

void write_entries_from(std::string_view bytes) {
  fuzzing::Pieces song_pieces(bytes);
  SongEntry song;
  song.song_id = song_pieces.next();
  song.title = song_pieces.next();
  song.artist = song_pieces.maybe();
  song.audio_hash = song_pieces.next();
  song.tab_hash = song_pieces.maybe();
  song.stems_version = song_pieces.maybe();
  song.needs_split = song_pieces.flag();
  song.details_version = song_pieces.maybe();
  fuzzing::check_same_writing(to_json_text(song), tree_json::to_json_text(song));

  fuzzing::Pieces source_pieces(bytes);
  SourceEntry source;
  source.name = source_pieces.next();
  source.secret = source_pieces.next();
  source.username = source_pieces.maybe();
  while (auto address = source_pieces.maybe()) source.alternate_addresses.push_back(*address);
  source.legacy_auth = source_pieces.flag();
  fuzzing::check_same_writing(to_json_text(source), tree_json::to_json_text(source));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto write = [](const auto& entry) { return to_json_text(entry); };

  fuzzing::check_same_reading(text, parse_song_entry, tree_json::parse_song_entry(text));
  auto song = parse_song_entry(text);
  if (song.ok()) {
    fuzzing::check_round_trip(*song, write, parse_song_entry);
    fuzzing::check_same_writing(to_json_text(*song), tree_json::to_json_text(*song));
  }
  fuzzing::check_same_reading(text, parse_source_entry, tree_json::parse_source_entry(text));
  auto source = parse_source_entry(text);
  if (source.ok()) {
    fuzzing::check_round_trip(*source, write, parse_source_entry);
    fuzzing::check_same_writing(to_json_text(*source), tree_json::to_json_text(*source));
  }
  write_entries_from(text);
  return 0;
}
