// tavorin tunnel: opens a local port to a service on the peer network through
// the sync library's ServiceLink, prints the port and keeps the link up until
// the process is stopped.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "command.h"
#include "console.h"
#include "sync_host.h"
#include "tavorin_sync/tavorin_sync_async.h"

namespace tavorin::cli {
namespace {

int usage() {
  std::fprintf(stderr, "usage: tavorin tunnel SERVICE_ID [--service-address JSON] [--library PATH]\n");
  return 2;
}

int tunnel(int argc, char** argv) {
  try {
    SyncLibrary library(sync_library_path(argc, argv));
    std::string service, address;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--service-address") == 0 && i + 1 < argc) {
        address = argv[++i];
      } else if (service.empty() && argv[i][0] != '-') {
        service = argv[i];
      } else {
        return usage();
      }
    }
    if (service.empty()) return usage();

    // A service key of this run's own, already in the serialised form start takes.
    TavorinCallStatus status = fresh_status();
    auto key = library.fn<TavorinSyncBuffer(TavorinCallStatus*)>("tavorin_sync_fn_func_generate_secret_key")(&status);
    library.check(status);
    auto wire = library.take(key);
    std::string key_bytes(wire.begin(), wire.end());

    auto start = library.fn<uint64_t(TavorinSyncBuffer)>("tavorin_sync_fn_constructor_servicelink_start");
    uint64_t link = complete<uint64_t>(library, "u64", start(library.buffer_from(key_bytes)));
    auto clone = library.fn<uint64_t(uint64_t)>("tavorin_sync_fn_clone_servicelink");

    auto device_id = library.fn<TavorinSyncBuffer(uint64_t, TavorinCallStatus*)>(
        "tavorin_sync_fn_method_servicelink_device_id");
    status = fresh_status();
    std::string id = library.take_string(device_id(clone(link), &status));
    library.check(status);

    if (!address.empty()) {
      auto add = library.fn<void(uint64_t, TavorinSyncBuffer, TavorinCallStatus*)>(
          "tavorin_sync_fn_method_servicelink_add_service_address");
      status = fresh_status();
      add(clone(link), library.buffer_from(address), &status);
      library.check(status);
    }
    auto port = library.fn<uint64_t(uint64_t, TavorinSyncBuffer)>("tavorin_sync_fn_method_servicelink_port");
    uint16_t local = complete<uint16_t>(library, "u16", port(clone(link), library.buffer_from(service)));

    std::fprintf(stderr, "tavorin tunnel: this link is %s; connections to 127.0.0.1:%u reach %s\n", id.c_str(),
                 static_cast<unsigned>(local), service.c_str());
    std::printf("%u\n", static_cast<unsigned>(local));
    std::fflush(stdout);
    wait_until_stopped(/*or_end_of_input=*/false);  // the link lives until the process is stopped
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavorin tunnel: %s\n", error.what());
    return 1;
  }
}

}  // namespace

TAVORIN_COMMAND("tunnel", "SERVICE_ID [--service-address JSON]  print a local port that reaches the service", tunnel);

}  // namespace tavorin::cli
