// A catalog response read with its entries handed on as they are read: for
// any text, the outcome parse_response gives (the same entries, the same
// error, or "not a catalog"), whether the text takes the one-pass path our
// writers' texts take or is judged by the whole reader.
#include "lib/messages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavorin::sync {
namespace {

// Keeps what it is handed; count() starts over.
struct Collected final : CatalogVisitor {
  std::vector<SongEntry> entries;
  int counts = 0;
  void count(std::size_t) override {
    entries.clear();
    ++counts;
  }
  void entry(const SongEntryView& entry) override { entries.push_back(entry.to_entry()); }
};

std::string written(const std::vector<SongEntry>& entries) {
  std::string out;
  EXPECT_TRUE(append_json(Response{response::Catalog{entries}}, out).ok());
  return out;
}

TEST(CatalogResponse, ReadsWhatParseResponseReads) {
  const SongEntry plain{"s-1", "Blackbird", {}, "a1b2", {}, {}, false, {}};
  const SongEntry escaped{"q\"\\/\n\t\u00e9", "\xF0\x9F\x8E\xB8 t", "ar", "h", "tab", "v", true, "d"};
  const std::string entry = R"({"song_id":"s-1","title":"Blackbird","audio_hash":"a1b2"})";
  const std::vector<std::string> texts = {
      // The writers' own texts.
      written({}),
      written({plain}),
      written({plain, escaped, plain}),
      // Readable, in other shapes.
      "\xEF\xBB\xBF" + written({plain}),
      R"( { "type" : "catalog" , "entries" : [ )" + entry + R"( ] } )",
      R"({"entries":[)" + entry + R"(],"type":"catalog"})",
      R"({"type":"catalog","size":[1,{"x":null}],"entries":[)" + entry + R"(],"later":"x"})",
      R"({"typ\u0065":"catalog","entries":[)" + entry + "]}",
      R"({"type":"catalog","entries":[{"title":"Blackbird","x":[],"audio_hash":"a1b2","song_id":"s-1",)"
      R"("needs_split":false,"artist":null,"tab_hash":null}]})",
      R"({"type":"catalog","entries":[{"song_id":"s\u00e9","title":"\ud83c\udfb8","audio_hash":"h"}]})",
      // Other responses.
      R"({"type":"missing"})",
      R"({"type":"sources","entries":[]})",
      R"({"type":"song","size":1,"hash":"h","offset":0})",
      // Unreadable, some only after entries were handed on.
      R"({"type":"catalog"})",
      R"({"type":"catalog","entries":{}})",
      R"({"type":"catalog","entries":[)" + entry + R"(,{"song_id":"a"}]})",
      R"({"type":"catalog","entries":[)" + entry + R"(,{"song_id":"a","title":"t","audio_hash":"h","needs_split":1}]})",
      R"({"type":"catalog","entries":[)" + entry + R"(,{"song_id":"a","title":"t","audio_hash":"h","artist":2}]})",
      R"({"type":"catalog","entries":[)" + entry + R"(,{"song_id":"a","song_id":"b","title":"t","audio_hash":"h"}]})",
      R"({"type":"catalog","entries":[)" + entry + R"(,{"x":1,"song_id":"a","title":"t","audio_hash":"h","x":2}]})",
      R"({"type":"catalog","entries":[)" + entry + R"(,{"\u0078":1,"song_id":"a","title":"t","audio_hash":"h","x":2}]})",
      R"({"type":"catalog","entries":[)" + entry + R"(,{"x":1,"song_id":"a","y":[],"title":"t","audio_hash":"h"}]})",
      R"({"type":"catalog","entries":[)" + entry + R"(],"entries":[]})",
      R"({"type":"catalog","type":"catalog","entries":[]})",
      R"({"type":"catalog","entries":[)" + entry + "]}x",
      R"({"type":"catalog","entries":[)" + entry + R"(],"later":[1e400]})",
      R"({"type":"catalog","entries":[)" + entry + R"(,"bad \u0001 \x01"]})",
      R"({"type":"catalog","entries":[)" + entry + "]",
      R"({"type":7,"entries":[]})",
      R"({"type":"later","entries":[]})",
      R"(["catalog"])",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Result<Response> whole = parse_response(text);
    Collected collected;
    Result<bool> read = read_catalog_response(text, collected);
    if (!whole) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message(), whole.error().message());
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().message();
    const auto* catalog = std::get_if<response::Catalog>(&*whole);
    EXPECT_EQ(*read, catalog != nullptr);
    if (catalog) {
      EXPECT_GE(collected.counts, 1);
      EXPECT_EQ(collected.entries, catalog->entries);
    }
  }
}

}  // namespace
}  // namespace tavorin::sync
