// The two messages of the peer protocol: the Request a requester sends on a
// new stream and the Response the answerer sends back.
//
// Both are JSON objects whose "type" names the variant, with the variant's
// fields as further keys. Written compact, "type" first, the other keys in
// the order declared below, none as null, unsigned integers as plain
// numbers. Read with "type" anywhere and unknown keys ignored; a missing or
// unknown "type", a repeated key, a missing required key or a value of the
// wrong type makes the message unreadable (Failed with a text saying why).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/json_writer.h"
#include "lib/records.h"
#include "lib/song_entry_view.h"
#include "lib/result.h"

namespace tavorin::sync {

namespace request {

// "catalog": the answerer's songs; with `unsplit`, also those that wait for
// a split. An absent "unsplit" reads as false.
struct Catalog {
  bool unsplit = false;
  bool operator==(const Catalog&) const = default;
};

// "song": a song's file, resuming after the `offset` bytes the requester
// holds when `hash` still names the answerer's file. "id" and "offset" are
// required; an absent or null "hash" reads as none.
struct Song {
  std::string id;
  std::uint64_t offset = 0;
  std::optional<std::string> hash;
  bool operator==(const Song&) const = default;
};

// "sources": the music servers the answerer has connected.
struct Sources {
  bool operator==(const Sources&) const = default;
};

// "details": a song's details. "id" is required.
struct Details {
  std::string id;
  bool operator==(const Details&) const = default;
};

}  // namespace request

using Request = std::variant<request::Catalog, request::Song, request::Sources, request::Details>;

namespace response {

// "catalog": "entries" (required).
struct Catalog {
  std::vector<SongEntry> entries;
  bool operator==(const Catalog&) const = default;
};

// "song": the header that the file's bytes from `offset` to `size` follow on
// the same stream. `hash` is the whole file's BLAKE3 in hex. All required.
struct Song {
  std::uint64_t size = 0;
  std::string hash;
  std::uint64_t offset = 0;
  bool operator==(const Song&) const = default;
};

// "missing": the answerer does not have the song.
struct Missing {
  bool operator==(const Missing&) const = default;
};

// "sources": "entries" (required).
struct Sources {
  std::vector<SourceEntry> entries;
  bool operator==(const Sources&) const = default;
};

// "details": the song's details exactly as the answering app gave them,
// JSON text carried as a string. "json" is required.
struct Details {
  std::string json;
  bool operator==(const Details&) const = default;
};

}  // namespace response

using Response = std::variant<response::Catalog, response::Song, response::Missing,
                              response::Sources, response::Details>;

// Appends the compact JSON of `message` to `out`. Fails only for a string
// that is not UTF-8.
Result<void> append_json(const Request& message, std::string& out);
Result<void> append_json(const Response& message, std::string& out);

// Appends a catalog response to `out` while its entries come in, without
// holding them: the same text append_json gives for a response::Catalog of
// those entries. Fails (at finish()) only for a string that is not UTF-8.
class CatalogResponseWriter final : public CatalogVisitor {
 public:
  explicit CatalogResponseWriter(std::string& out);

  void count(std::size_t entries) override { expected_ = entries; }
  void entry(const SongEntryView& entry) override;
  // Closes the list and the message.
  Result<void> finish();

 private:
  JsonWriter writer_;
  std::size_t expected_ = 0;
  std::size_t written_ = 0;
};

Result<Request> parse_request(std::string_view text);
Result<Response> parse_response(std::string_view text);

// Reads a response as parse_response() does and, when it is a catalog,
// hands its entries to `visitor` (count() first, then every entry) without
// making a SongEntry of each: true then, false for a readable response of
// another kind. count() may come twice; entries given before the second
// are to be dropped.
Result<bool> read_catalog_response(std::string_view text, CatalogVisitor& visitor);

}  // namespace tavorin::sync
