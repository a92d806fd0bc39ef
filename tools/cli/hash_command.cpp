// tavorin hash FILE...: the BLAKE3 of each file, one "hash  path" line each.
#include <cstdio>
#include <exception>
#include <string>

#include "command.h"
#include "sync_host.h"

namespace tavorin::cli {
namespace {

int hash(int argc, char** argv) {
  try {
    // Must run before the arguments are counted: the code below has no case for --library and
    // would treat it as a file name.
    SyncLibrary library(sync_library_path(argc, argv));
    if (argc < 2) {
      std::fprintf(stderr, "usage: tavorin hash [--library PATH] FILE...\n");
      return 2;
    }
    auto hash_file =
        library.fn<TavorinSyncBuffer(TavorinSyncBuffer, TavorinCallStatus*)>("tavorin_sync_fn_func_hash_file");
    // Stays 0 only if every file was hashed. With three files and the second unreadable, two
    // hashes are printed and the command returns 1.
    int exit_status = 0;
    for (int i = 1; i < argc; ++i) {
      TavorinCallStatus status = fresh_status();
      TavorinSyncBuffer result = hash_file(library.buffer_from(argv[i]), &status);
      try {
        // Throws on failure, so the result is read as a string only after a call that succeeded.
        // Exceptions other than SyncCallError leave the loop and end the command.
        library.check(status);
        std::printf("%s  %s\n", library.take_string(result).c_str(), argv[i]);
      } catch (const SyncCallError& error) {
        // One file's failure does not stop the others.
        std::fflush(stdout);
        std::fprintf(stderr, "tavorin hash: %s: %s\n", argv[i], error.what());
        exit_status = 1;
      }
    }
    return exit_status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavorin hash: %s\n", error.what());
    return 1;
  }
}

}  // namespace

TAVORIN_COMMAND("hash", "[--library PATH] FILE...  print each file's BLAKE3 hash", hash);

}  // namespace tavorin::cli
