// tavorin keygen: a new device secret key, in hexadecimal.
#include <cstdio>
#include <exception>

#include "command.h"
#include "sync_host.h"

namespace tavorin::cli {
namespace {

int keygen(int argc, char** argv) {
  try {
    SyncLibrary library(sync_library_path(argc, argv));
    if (argc != 1) {
      std::fprintf(stderr, "usage: tavorin keygen [--library PATH]\n");
      return 2;
    }
    auto generate = library.fn<TavorinSyncBuffer(TavorinCallStatus*)>("tavorin_sync_fn_func_generate_secret_key");
    TavorinCallStatus status = fresh_status();
    TavorinSyncBuffer result = generate(&status);
    library.check(status);
    // lift_bytes yields the key's own bytes from the serialised buffer. Two digits per byte keep
    // leading zeros (5 prints as 05), so a 32-byte key gives the 64 digits that the --key option
    // of `tavorin fetch` insists on.
    for (uint8_t byte : testkit::lift_bytes(library.take(result))) std::printf("%02x", byte);
    std::printf("\n");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavorin keygen: %s\n", error.what());
    return 1;
  }
}

}  // namespace

TAVORIN_COMMAND("keygen", "[--library PATH]  print a new device secret key in hex", keygen);

}  // namespace tavorin::cli
