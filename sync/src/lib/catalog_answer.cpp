/*
 * Streams the provider's catalog through a filter into a JSON writer that appends to the frame's
 * text, so no list of entries is built on the way.
 */
#include "lib/catalog_answer.h"

#include <utility>

#include "lib/frame.h"
#include "lib/messages.h"

namespace tavorin::sync {
namespace {

// Passes on the entries an answer carries: without `unsplit`, none that
// waits for a split.
class SplitFilter final : public CatalogVisitor {
 public:
  SplitFilter(CatalogVisitor& next, bool unsplit) : next_(next), unsplit_(unsplit) {}

  // The unfiltered number: fewer entries may follow when some are held back.
  void count(std::size_t entries) override { next_.count(entries); }
  void entry(const SongEntryView& entry) override {
    if (unsplit_ || !entry.needs_split) next_.entry(entry);
  }

 private:
  CatalogVisitor& next_;
  bool unsplit_;
};

}  // namespace

Result<std::string> catalog_answer_frame(SongProvider& provider, bool unsplit, std::string memory) {
  // Captures by reference; encode_frame_of calls it before returning, after reserving the length's
  // four bytes.
  auto append_answer = [&provider, unsplit](std::string& out) {
    CatalogResponseWriter writer(out);
    SplitFilter filter(writer, unsplit);
    provider.visit_catalog(filter);
    return writer.finish();
  };
  return encode_frame_of(append_answer, std::move(memory));
}

}  // namespace tavorin::sync
