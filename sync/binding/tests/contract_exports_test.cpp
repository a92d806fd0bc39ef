// The contract version and the checksums the host's bindings compare.
#include <gtest/gtest.h>

#include "loaded_library.h"

namespace tavorin::testing {
namespace {

TEST(ContractExportsTest, VersionAndChecksums) {
  auto version = LoadedLibrary::get().fn<uint32_t()>("ffi_tavorin_sync_contract_version");
  EXPECT_EQ(version(), 30u);

  struct Checksum {
    const char* item;
    uint16_t value;
  };
  const Checksum checksums[] = {
      {"constructor_servicelink_start", 0xDA4B},
      {"constructor_syncnode_start", 0xF5E4},
      {"func_generate_secret_key", 0xC6DC},
      {"func_hash_file", 0x3BA5},
      {"method_servicelink_add_service_address", 0xC5D6},
      {"method_servicelink_device_id", 0x2EC6},
      {"method_servicelink_port", 0x334B},
      {"method_songprovider_catalog", 0xF7F9},
      {"method_songprovider_is_allowed", 0x12B1},
      {"method_songprovider_log", 0x7490},
      {"method_songprovider_shared_song_file", 0xDE38},
      {"method_songprovider_song_details", 0xFDA5},
      {"method_songprovider_song_file", 0x4284},
      {"method_songprovider_sources", 0x905A},
      {"method_syncnode_add_peer_address", 0xFADD},
      {"method_syncnode_address", 0xAC48},
      {"method_syncnode_connection_kind", 0x41F7},
      {"method_syncnode_fetch_catalog", 0xDDDC},
      {"method_syncnode_fetch_details", 0x0A2D},
      {"method_syncnode_fetch_shared_song", 0x3B43},
      {"method_syncnode_fetch_song", 0x584A},
      {"method_syncnode_fetch_sources", 0xB016},
      {"method_syncnode_node_id", 0x791A},
      {"method_syncnode_shutdown", 0x5A1E},
      {"method_syncnode_wait_until_online", 0x33BD},
      {"method_transferprogress_on_progress", 0x0AD3},
  };
  for (const auto& checksum : checksums) {
    std::string name = std::string("tavorin_sync_checksum_") + checksum.item;
    auto fn = LoadedLibrary::get().fn<uint16_t()>(name.c_str());
    if (fn != nullptr) {
      EXPECT_EQ(fn(), checksum.value) << name;
    }
  }
}

}  // namespace
}  // namespace tavorin::testing
