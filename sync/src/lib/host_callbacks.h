// The host's callback interfaces as the library sees them.
//
// Implementations are either the host's own objects (called through the
// function tables it registered, callback_proxy.h) or library-side objects.
// Every method is a plain synchronous call and may fail with an exception (an
// internal fault: a host call that failed or answered something undecodable),
// which ends the library task that made the call.
//
// Who calls what where: SongProvider methods other than log are blocking and
// are called on the runtime's blocking pool (AsyncSongProvider does that);
// log and TransferProgress::on_progress are called directly from a runtime
// worker. Several calls may run at once for different peers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/records.h"
#include "lib/song_entry_view.h"

namespace tavorin::sync {

class SongProvider {
 public:
  virtual ~SongProvider() = default;

  virtual std::vector<SongEntry> catalog() = 0;
  // The entries catalog() gives, handed to `visitor` one by one. A provider
  // whose entries already stand somewhere (the host's encoded answer)
  // overrides it to lend views of them instead of making SongEntry values.
  virtual void visit_catalog(CatalogVisitor& visitor) {
    const std::vector<SongEntry> entries = catalog();
    visitor.count(entries.size());
    for (const SongEntry& entry : entries) visitor.entry(SongEntryView::of(entry));
  }
  virtual std::vector<SourceEntry> sources() = 0;
  // The path of a song's file, or none if the device does not have it.
  virtual std::optional<std::string> song_file(const std::string& song_id) = 0;
  // Whether `peer` (an EndpointId text) belongs to the account.
  virtual bool is_allowed(const std::string& peer) = 0;
  virtual std::optional<std::string> shared_song_file(const std::string& peer, const std::string& song_id) = 0;
  // The song's details as JSON text, or none.
  virtual std::optional<std::string> song_details(const std::string& song_id) = 0;
  virtual void log(const std::string& line) = 0;
};

class TransferProgress {
 public:
  virtual ~TransferProgress() = default;

  // The transfer waits until this returns.
  virtual void on_progress(uint64_t received, uint64_t total) = 0;
};

}  // namespace tavorin::sync
