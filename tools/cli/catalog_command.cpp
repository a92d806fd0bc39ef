// tavorin catalog PEER --peer-address JSON [--key HEX]: starts a node of its
// own, tells it where PEER is, and prints PEER's catalog as a table.
#include <cstdio>
#include <exception>
#include <string>

#include "command.h"
#include "sync_library.h"
#include "sync_node_client.h"

namespace tavorin::cli {
namespace {

int usage() {
  std::fprintf(stderr, "usage: tavorin catalog [--library PATH] PEER --peer-address JSON [--key HEX]\n");
  return 2;
}

void print_table(const std::vector<CatalogEntry>& entries) {
  std::printf("%-32s %-32s %-5s %s\n", "SONG", "TITLE", "SPLIT", "AUDIO BLAKE3");
  for (const auto& e : entries) {
    std::printf("%-32s %-32s %-5s %s\n", e.song_id.c_str(), e.title.c_str(), e.needs_split ? "yes" : "no",
                e.audio_hash.c_str());
  }
  std::printf("%zu songs\n", entries.size());
}

int catalog(int argc, char** argv) {
  try {
    // Never unloaded: once a node has run, the library's runtime threads live
    // until the process ends.
    auto& library = *new SyncLibrary(SyncLibrary::path_from_arguments(argc, argv));
    std::string peer, address, key_hex;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--peer-address" && i + 1 < argc) {
        address = argv[++i];
      } else if (arg == "--key" && i + 1 < argc) {
        key_hex = argv[++i];
      } else if (peer.empty() && arg.rfind("--", 0) != 0) {
        peer = arg;
      } else {
        return usage();
      }
    }
    if (peer.empty() || address.empty()) return usage();
    auto key = key_hex.empty() ? new_key(library) : key_from_hex(key_hex);
    NodeClient client(library, key, SongFolder{});
    client.add_peer_address(address);
    try {
      print_table(client.fetch_catalog(peer));
    } catch (const SyncCallError& error) {
      std::fprintf(stderr, "tavorin catalog: %s\n", error.what());
      client.shutdown();
      return 1;
    }
    client.shutdown();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavorin catalog: %s\n", error.what());
    return 1;
  }
}

}  // namespace

TAVORIN_COMMAND("catalog", "[--library PATH] PEER --peer-address JSON [--key HEX]  print a peer's catalog", catalog);

}  // namespace tavorin::cli
