// The catalog answer written straight from a provider's entries: the very
// frame the message writer gives for the same catalog, with or without the
// songs that wait for a split, and the provider's faults passed on.
#include "lib/catalog_answer.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/frame.h"

namespace tavorin::sync {
namespace {

// Answers only the catalog. `lend` makes it hand out views of entries it
// keeps, as a provider over the host's encoded answer does; otherwise the
// default visit goes through catalog().
class CatalogOnly final : public SongProvider {
 public:
  CatalogOnly(std::vector<SongEntry> entries, bool lend) : entries_(std::move(entries)), lend_(lend) {}

  std::vector<SongEntry> catalog() override {
    if (broken_) throw std::runtime_error("catalog is broken");
    return entries_;
  }
  void visit_catalog(CatalogVisitor& visitor) override {
    if (!lend_) return SongProvider::visit_catalog(visitor);
    visitor.count(entries_.size());
    for (const SongEntry& entry : entries_) {
      visitor.entry(SongEntryView::of(entry));
      if (broken_) throw std::runtime_error("catalog is broken");
    }
  }
  std::vector<SourceEntry> sources() override { return {}; }
  std::optional<std::string> song_file(const std::string&) override { return std::nullopt; }
  bool is_allowed(const std::string&) override { return true; }
  std::optional<std::string> shared_song_file(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::string> song_details(const std::string&) override { return std::nullopt; }
  void log(const std::string&) override {}

  void fail_from_now() { broken_ = true; }

 private:
  std::vector<SongEntry> entries_;
  bool lend_;
  bool broken_ = false;
};

SongEntry song(std::string id, bool needs_split = false) {
  return {id, "Title of " + id, "Artist", std::string(64, 'a'), {}, "v2", needs_split, {}};
}

// The frame encode_frame gives for the catalog with `entries`.
std::string expected_frame(std::vector<SongEntry> entries) {
  auto frame = encode_frame(Response{response::Catalog{std::move(entries)}});
  EXPECT_TRUE(frame.ok()) << frame.error().message();
  return frame.ok() ? *frame : std::string();
}

TEST(CatalogAnswer, IsTheFrameOfTheSameCatalog) {
  const SongEntry plain = song("a");
  const SongEntry waiting = song("b", true);
  // Texts that need escapes or are not ASCII, and every optional absent.
  const SongEntry unusual{"c\"\\\n\x01", "Ünïcödé \xF0\x9F\x8E\xB8", {}, "h", {}, {}, false, {}};
  const SongEntry everything{"d", "t", "ar", "h", "tab", "stems", false, "details"};
  struct Case {
    const char* name;
    std::vector<SongEntry> entries;
    bool unsplit;
    std::vector<SongEntry> answered;
  };
  const std::vector<Case> cases = {
      {"no songs", {}, false, {}},
      {"one song", {plain}, false, {plain}},
      {"waiting songs left out", {plain, waiting, unusual, waiting}, false, {plain, unusual}},
      {"waiting songs asked for", {plain, waiting, unusual, everything}, true, {plain, waiting, unusual, everything}},
      {"only waiting songs", {waiting, waiting}, false, {}},
      // The room taken after the first entry is sized by it; longer later
      // entries still come out whole.
      {"a short first entry", {everything, song(std::string(3000, 'x')), plain}, true,
       {everything, song(std::string(3000, 'x')), plain}},
  };
  for (const auto& c : cases) {
    for (bool lend : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (lend ? ", lent" : ", made"));
      CatalogOnly provider(c.entries, lend);
      auto frame = catalog_answer_frame(provider, c.unsplit, std::string("old bytes are dropped"));
      ASSERT_TRUE(frame.ok()) << frame.error().message();
      EXPECT_EQ(*frame, expected_frame(c.answered));
    }
  }
}

TEST(CatalogAnswer, FailsAsTheMessageWriterDoes) {
  // A text that is not UTF-8 fails the answer with the writer's own text.
  const SongEntry bad{"a", "bad \xC3 byte", {}, "h", {}, {}, false, {}};
  const auto written = encode_frame(Response{response::Catalog{{song("x"), bad}}});
  ASSERT_FALSE(written.ok());
  for (bool lend : {false, true}) {
    CatalogOnly provider({song("x"), bad}, lend);
    auto frame = catalog_answer_frame(provider, true, {});
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().message(), written.error().message());
  }
  // A provider's fault, before or after some entries, is thrown on.
  for (bool lend : {false, true}) {
    CatalogOnly provider({song("x"), song("y")}, lend);
    provider.fail_from_now();
    EXPECT_THROW((void)catalog_answer_frame(provider, true, {}), std::runtime_error);
  }
}

}  // namespace
}  // namespace tavorin::sync
