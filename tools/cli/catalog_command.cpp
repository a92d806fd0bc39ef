// tavorin catalog PEER --peer-address JSON [--key HEX]: starts a node of its
// own, tells it where PEER is, and prints PEER's catalog as a table. With
// --repeat N it asks N times over the same connection and reports the rate
// on standard error.
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <exception>
#include <string>

#include "command.h"
#include "sync_host.h"
#include "sync_node_client.h"

namespace tavorin::cli {
namespace {

int usage() {
  std::fprintf(stderr, "usage: tavorin catalog [--library PATH] PEER --peer-address JSON [--key HEX] [--repeat N]\n");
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
    auto& library = *new SyncLibrary(sync_library_path(argc, argv));
    std::string peer, address, key_hex;
    long repeat = 1;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--peer-address" && i + 1 < argc) {
        address = argv[++i];
      } else if (arg == "--key" && i + 1 < argc) {
        key_hex = argv[++i];
      } else if (arg == "--repeat" && i + 1 < argc) {
        repeat = std::max(1L, std::stol(argv[++i]));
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
      auto entries = client.fetch_catalog(peer);
      if (repeat > 1) {
        auto started = std::chrono::steady_clock::now();
        for (long i = 1; i < repeat; ++i) entries = client.fetch_catalog(peer);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "%ld requests of %zu entries in %.3f s: %.1f requests/s\n", repeat - 1, entries.size(),
                     seconds, static_cast<double>(repeat - 1) / seconds);
      }
      print_table(entries);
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

TAVORIN_COMMAND("catalog", "[--library PATH] PEER --peer-address JSON [--key HEX] [--repeat N]  print a peer's catalog",
                catalog);

}  // namespace tavorin::cli
