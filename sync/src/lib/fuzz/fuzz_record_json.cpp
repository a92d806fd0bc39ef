// Song and source entries parsed from arbitrary text: never a crash or a
// leak, and whatever is read writes back to the same entry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/fuzz/round_trip_check.h"
#include "lib/record_json.h"

using namespace tavorin::sync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto write = [](const auto& entry) { return to_json_text(entry); };
  if (auto song = parse_song_entry(text); song.ok()) {
    fuzzing::check_round_trip(*song, write, parse_song_entry);
  }
  if (auto source = parse_source_entry(text); source.ok()) {
    fuzzing::check_round_trip(*source, write, parse_source_entry);
  }
  return 0;
}
