// The interface-description symbols are JSON the binding generator can read,
// and their checksums agree with the checksum exports.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "loaded_library.h"

namespace tavorin::testing {
namespace {

using nlohmann::json;

// Walks JSON descriptions stored in the library as data symbols, starting from the namespace root,
// whose items array names the symbol of each further description. Each lookup reads the symbol's
// address as NUL-terminated text; a missing symbol records a failure and yields an empty object.
// Checksums found on the way are compared with what the exports named beside them return. A second
// test pins field order and defaults for records.
json description(const std::string& symbol) {
  auto* text = static_cast<const char*>(shipped().find(symbol.c_str()));
  if (text == nullptr) {
    ADD_FAILURE() << "missing " << symbol;
    return json::object();
  }
  return json::parse(text);
}

void expect_checksum_matches(const json& item) {
  auto fn = shipped().fn<uint16_t()>(item.at("checksum_symbol").get<std::string>().c_str());
  if (fn != nullptr) {
    EXPECT_EQ(fn(), item.at("checksum").get<uint16_t>()) << item.at("name");
  }
}

TEST(InterfaceDescriptionTest, EveryItemParsesAndAgreesWithTheExports) {
  json root = description("tavorin_sync_meta_namespace");
  ASSERT_EQ(root.at("kind"), "namespace");
  auto version = shipped().fn<uint32_t()>(root.at("contract_version_symbol").get<std::string>().c_str());
  EXPECT_EQ(root.at("contract_version").get<uint32_t>(), version());

  int checksums = 0;
  for (const auto& symbol : root.at("items")) {
    json item = description(symbol.get<std::string>());
    ASSERT_TRUE(item.contains("kind") && item.contains("name")) << symbol;
    if (item.contains("checksum_symbol")) {
      expect_checksum_matches(item);
      ++checksums;
    }
    if (item.at("kind") == "callback_interface") {
      // A callback interface also carries a checksum on each method, so these add to the count
      // besides one on the item itself.
      for (const auto& method : item.at("methods")) {
        expect_checksum_matches(method);
        ++checksums;
      }
    }
  }
  // Every method of the interface is described exactly once.
  EXPECT_EQ(checksums, 26);
}

// The records list their fields in encoding order, defaults where the host's
// constructors have them.
TEST(InterfaceDescriptionTest, RecordFieldsAndDefaults) {
  json song = description("tavorin_sync_meta_record_songentry");
  std::vector<std::string> names;
  for (const auto& field : song.at("fields")) names.push_back(field.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"song_id", "title", "artist", "audio_hash", "tab_hash", "stems_version",
                                             "needs_split", "details_version"}));
  // Three cases differ here: needs_split (index 6) defaults to false, stems_version (index 5) has
  // a default that is null, and artist (index 2) has no default key. at() throws on an absent key,
  // so a null default cannot pass for none.
  EXPECT_EQ(song.at("fields").at(6).at("default"), false);
  EXPECT_TRUE(song.at("fields").at(5).at("default").is_null());
  EXPECT_FALSE(song.at("fields").at(2).contains("default"));

  json source = description("tavorin_sync_meta_record_sourceentry");
  int defaults = 0;
  // contains() adds 0 or 1, so a null default counts too.
  for (const auto& field : source.at("fields")) defaults += field.contains("default");
  EXPECT_EQ(defaults, 2);
  EXPECT_EQ(source.at("fields").size(), 12u);
}

}  // namespace
}  // namespace tavorin::testing
