// The contract version and the checksums the host's bindings compare.
#include <gtest/gtest.h>

#include "loaded_library.h"
// The values a host generated from the contract's source carries.
#include "sync_contract.h"

namespace tavorin::testing {
namespace {

TEST(ContractExportsTest, VersionAndChecksums) {
  auto version = shipped().fn<uint32_t()>("ffi_tavorin_sync_contract_version");
  EXPECT_EQ(version(), contract::kSyncContractVersion);

  for (const auto& checksum : contract::kSyncChecksums) {
    std::string name = std::string("tavorin_sync_checksum_") + checksum.item;
    auto fn = shipped().fn<uint16_t()>(name.c_str());
    if (fn != nullptr) {
      EXPECT_EQ(fn(), checksum.value) << name;
    }
  }
}

}  // namespace
}  // namespace tavorin::testing
