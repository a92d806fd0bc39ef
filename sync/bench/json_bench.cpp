// The wire JSON of one catalog answer of ENTRIES song entries (as the
// catalog benchmark's node sends them), written and read by the library's
// direct writer and tree-free reader and by the document-tree reference
// (nlohmann's tree, strict SAX builder and serializer) in the same run;
// also the ways the node takes: the answer written entry by entry from
// views, and an answer read with its entries handed on as views.
// Prints the median time per catalog of each, and the ratios.
// Usage: tavorin-json-bench [ENTRIES [ROUNDS]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "lib/fuzz/tree_json_reference.h"
#include "lib/messages.h"

using namespace tavorin::sync;

namespace {

Response catalog_of(int entries) {
  response::Catalog catalog;
  for (int i = 1; i <= entries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "song-%04d", i);
    char hash[65];
    std::snprintf(hash, sizeof hash, "%064x", i * 2654435761u);
    catalog.entries.push_back(SongEntry{std::string(name) + ".flac", name, {}, hash, {}, {}, false, {}});
  }
  return catalog;
}

// The median of `rounds` timings of `work`, in milliseconds.
template <class Work>
double median_ms(int rounds, Work work) {
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Touches every text it is handed, as an encoder of the entries would.
struct SummedEntries final : CatalogVisitor {
  std::size_t bytes = 0;
  void count(std::size_t) override { bytes = 0; }
  void entry(const SongEntryView& entry) override {
    bytes += entry.song_id.size() + entry.title.size() + entry.audio_hash.size() + (entry.artist ? 1 : 0);
  }
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  const Response catalog = catalog_of(entries);

  std::string ours_text, reference_text;
  if (!append_json(catalog, ours_text) || !tree_json::append_json(catalog, reference_text)) fail("unwritable");
  if (ours_text != reference_text) fail("the writers disagree");

  const double write_ours = median_ms(rounds, [&] {
    std::string out;
    out.reserve(128);
    if (!append_json(catalog, out)) fail("unwritable");
  });
  const double write_reference = median_ms(rounds, [&] {
    std::string out;
    out.reserve(128);
    if (!tree_json::append_json(catalog, out)) fail("unwritable");
  });
  const double read_ours = median_ms(rounds, [&] {
    if (!parse_response(ours_text)) fail("unreadable");
  });
  const auto& songs = std::get<response::Catalog>(catalog).entries;
  const double write_views = median_ms(rounds, [&] {
    std::string out;
    out.reserve(128);
    CatalogResponseWriter writer(out);
    writer.count(songs.size());
    for (const SongEntry& song : songs) writer.entry(SongEntryView::of(song));
    if (!writer.finish()) fail("unwritable");
  });
  const double read_views = median_ms(rounds, [&] {
    SummedEntries summed;
    if (!read_catalog_response(ours_text, summed) || summed.bytes == 0) fail("unreadable");
  });
  const double read_reference = median_ms(rounds, [&] {
    if (!tree_json::parse_response(ours_text)) fail("unreadable");
  });

  std::printf("catalog answer: %d entries, %zu bytes of JSON, median of %d rounds\n", entries, ours_text.size(),
              rounds);
  std::printf("%-40s %8.3f ms   reference (document tree) %8.3f ms\n", "writing (direct writer)", write_ours,
              write_reference);
  std::printf("%-40s %8.3f ms   reference (document tree) %8.3f ms\n", "reading (tree-free reader)", read_ours,
              read_reference);
  std::printf("%-40s %8.3f ms\n", "writing entry by entry (the answer's way)", write_views);
  std::printf("%-40s %8.3f ms\n", "reading entry by entry (the fetch's way)", read_views);
  std::printf("ratio (reference time / ours): writing %.2f, reading %.2f; entry by entry %.2f and %.2f\n",
              write_reference / write_ours, read_reference / read_ours, write_reference / write_views,
              read_reference / read_views);
  return 0;
}
