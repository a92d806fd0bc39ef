// tavorin node --songs DIR [--key HEX] (--allow ID... | --allow-any): a node
// that answers for the audio files in DIR until it is interrupted or its
// standard input closes. Prints its node id and its PeerAddress JSON, one per
// line. Which devices count as the account's is said explicitly: the listed
// ids, or with --allow-any every device; "--allow" without an id (an empty
// shell variable, say) is a mistake, not "everyone".
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "command.h"
#include "console.h"
#include "sync_host.h"
#include "sync_node_client.h"

namespace tavorin::cli {
namespace {

constexpr const char* kUsage = "[--library PATH] --songs DIR [--key HEX] (--allow ID... | --allow-any)";

int usage(const char* problem = nullptr) {
  if (problem) std::fprintf(stderr, "tavorin node: %s\n", problem);
  std::fprintf(stderr, "usage: tavorin node %s\n", kUsage);
  return 2;
}

int node(int argc, char** argv) {
  try {
    const std::string library_path = sync_library_path(argc, argv);
    SongFolder songs;
    std::string key_hex;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--songs" && i + 1 < argc) {
        songs.dir = argv[++i];
      } else if (arg == "--key" && i + 1 < argc) {
        key_hex = argv[++i];
      } else if (arg == "--allow") {
        bool listed = false;
        while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
          songs.allowed.insert(argv[++i]);
          listed = true;
        }
        if (!listed) return usage("--allow needs at least one device id (every device: --allow-any)");
      } else if (arg == "--allow-any") {
        songs.admit_any = true;
      } else {
        return usage();
      }
    }
    if (songs.dir.empty()) return usage();
    if (songs.admit_any == !songs.allowed.empty()) {
      return usage("say which devices may ask: --allow ID... or --allow-any, one of the two");
    }
    // Never unloaded: once a node has run, the library's runtime threads live
    // until the process ends.
    auto& library = *new SyncLibrary(library_path);
    auto key = key_hex.empty() ? new_key(library) : key_from_hex(key_hex);
    NodeClient client(library, key, songs);
    std::printf("%s\n%s\n", client.id().c_str(), client.address().c_str());
    std::fflush(stdout);
    wait_until_stopped(/*or_end_of_input=*/true);
    client.shutdown();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavorin node: %s\n", error.what());
    return 1;
  }
}

}  // namespace

TAVORIN_COMMAND("node", "[--library PATH] --songs DIR [--key HEX] (--allow ID... | --allow-any)  answer for DIR's audio files",
                node);

}  // namespace tavorin::cli
