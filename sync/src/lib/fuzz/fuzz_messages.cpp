// Requests and responses parsed from arbitrary text: never a crash or a
// leak, the same verdict, message or reason as the document-tree reference
// (and, for a catalog read entry by entry, as parse_response),
// and whatever is read writes back to the same message, byte for byte as the
// reference writes it. Messages built from the same bytes (their strings
// need not be UTF-8) are written as the reference writes them, or refused
// with its text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/fuzz/reference_check.h"
#include "lib/fuzz/round_trip_check.h"
#include "lib/fuzz/tree_json_reference.h"
#include "lib/messages.h"

using namespace tavorin::sync;

namespace {

template <class Message>
Result<std::string> write(const Message& message) {
  std::string out;
  auto written = append_json(message, out);
  if (!written) return std::move(written).error();
  return out;
}

template <class Message>
Result<std::string> write_reference(const Message& message) {
  std::string out;
  auto written = tree_json::append_json(message, out);
  if (!written) return std::move(written).error();
  return out;
}

template <class Message>
void check_writers(const Message& message) {
  fuzzing::check_same_writing(write(message), write_reference(message));
}

void write_messages_from(std::string_view bytes) {
  fuzzing::Pieces pieces(bytes);
  std::string id = pieces.next();
  std::optional<std::string> hash = pieces.maybe();
  const std::uint64_t number = std::hash<std::string_view>{}(bytes);
  check_writers(Request{request::Song{id, number, hash}});
  check_writers(Request{request::Details{id}});
  check_writers(Response{response::Song{number, id, number / 3}});
  check_writers(Response{response::Details{std::string(bytes)}});
  SongEntry entry{id, pieces.next(), pieces.maybe(), pieces.next(), {}, hash, pieces.flag(), {}};
  check_writers(Response{response::Catalog{{entry, entry}}});
}

// read_catalog_response agrees with parse_response on every text.
void check_catalog_reading(std::string_view text, const Result<Response>& whole) {
  CatalogEntries collected;
  Result<bool> read = read_catalog_response(text, collected);
  if (!whole.ok()) {
    if (read.ok() || read.error().message() != whole.error().message()) __builtin_trap();
    return;
  }
  if (!read.ok()) __builtin_trap();
  const auto* catalog = std::get_if<response::Catalog>(&*whole);
  if (*read != (catalog != nullptr)) __builtin_trap();
  if (catalog != nullptr && collected.entries != catalog->entries) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzing::check_same_reading(text, parse_request, tree_json::parse_request(text));
  auto request = parse_request(text);
  if (request.ok()) {
    fuzzing::check_round_trip(*request, write<Request>, parse_request);
    check_writers(*request);
  }
  fuzzing::check_same_reading(text, parse_response, tree_json::parse_response(text));
  auto response = parse_response(text);
  check_catalog_reading(text, response);
  if (response.ok()) {
    fuzzing::check_round_trip(*response, write<Response>, parse_response);
    check_writers(*response);
  }
  write_messages_from(text);
  return 0;
}
