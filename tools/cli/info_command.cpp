// tavorin info: the sync library's contract version, and whether each of its
// checksums is the one this CLI was built against (the check the host's
// bindings make when they load the library).
#include <cstdio>
#include <exception>
#include <string>

#include "command.h"
#include "sync_contract.h"
#include "sync_host.h"

namespace tavorin::cli {
namespace {

int info(int argc, char** argv) {
  try {
    SyncLibrary library(sync_library_path(argc, argv));
    if (argc != 1) {
      std::fprintf(stderr, "usage: tavorin info [--library PATH]\n");
      return 2;
    }
    uint32_t version = library.fn<uint32_t()>("ffi_tavorin_sync_contract_version")();
    bool ok = version == contract::kSyncContractVersion;
    std::printf("contract version: %u (expected %u)\n", version, contract::kSyncContractVersion);
    int matching = 0;
    for (const auto& expected : contract::kSyncChecksums) {
      std::string name = std::string("tavorin_sync_checksum_") + expected.item;
      auto* checksum = reinterpret_cast<uint16_t (*)()>(library.find(name.c_str()));
      if (checksum == nullptr) {
        std::printf("  %s: missing\n", name.c_str());
      } else if (uint16_t value = checksum(); value != expected.value) {
        std::printf("  %s: %u, expected %u\n", name.c_str(), value, expected.value);
      } else {
        ++matching;
      }
    }
    int total = static_cast<int>(std::size(contract::kSyncChecksums));
    ok = ok && matching == total;
    std::printf("checksums: %d of %d match\n", matching, total);
    std::printf("%s\n", ok ? "contract matches" : "contract MISMATCH");
    return ok ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavorin info: %s\n", error.what());
    return 1;
  }
}

}  // namespace

TAVORIN_COMMAND("info", "[--library PATH]  contract version and checksum check of the sync library", info);

}  // namespace tavorin::cli
