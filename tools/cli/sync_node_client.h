// A SyncNode driven the way the host drives one: through the loaded
// library's exports, with its futures polled to the end on this thread, and
// a SongProvider served from a directory of audio files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sync_host.h"

namespace tavorin::cli {

using CatalogEntry = testkit::Song;

// What a node answers with: the audio files directly in `dir` (catalog
// entries named after the files, with their BLAKE3), admitting the devices in
// `allowed`, or every device with `admit_any`. Log lines go to stderr.
struct SongFolder {
  std::filesystem::path dir;
  std::set<std::string> allowed;
  bool admit_any = false;
};

class NodeClient {
 public:
  // Starts a node with `secret_key` (32 bytes), answering from `songs`.
  // Throws SyncCallError when start fails.
  NodeClient(const SyncLibrary& library, const std::vector<uint8_t>& secret_key, const SongFolder& songs);
  ~NodeClient();
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;

  std::string id() const;
  std::string address() const;
  void add_peer_address(const std::string& json) const;
  std::vector<CatalogEntry> fetch_catalog(const std::string& peer) const;
  void shutdown() const;

 private:
  uint64_t clone() const;
  const SyncLibrary& library_;
  uint64_t handle_ = 0;
};

// A secret key from 64 hex digits; throws std::invalid_argument.
std::vector<uint8_t> key_from_hex(const std::string& hex);
// A fresh key from the library's generate_secret_key.
std::vector<uint8_t> new_key(const SyncLibrary& library);

}  // namespace tavorin::cli
