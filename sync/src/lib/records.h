// The records a device describes itself with. They cross the C interface in
// the binary encoding (binding/) and travel between devices as JSON
// (record_json.h); the node treats them as the app's data and never changes a
// field.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavorin::sync {

// One song a device can send. Field order is the encoding order.
struct SongEntry {
  std::string song_id;
  std::string title;
  std::optional<std::string> artist;
  std::string audio_hash;
  std::optional<std::string> tab_hash;
  std::optional<std::string> stems_version;
  bool needs_split = false;
  std::optional<std::string> details_version;

  bool operator==(const SongEntry&) const = default;
};

// A music server a device has connected. Carries a secret: it only ever goes
// to the account's own devices.
struct SourceEntry {
  std::string source_id;
  std::string kind;
  std::string name;
  std::string address;
  std::vector<std::string> alternate_addresses;
  std::optional<std::string> download_address;
  std::optional<std::string> tab_address;
  std::optional<std::string> tab_download_address;
  std::optional<std::string> username;
  std::optional<std::string> user_id;
  bool legacy_auth = false;
  std::string secret;

  bool operator==(const SourceEntry&) const = default;
};

}  // namespace tavorin::sync
