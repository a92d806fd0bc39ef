// hash_file and generate_secret_key through tavorin_sync.dll, with Windows
// paths: names beyond ASCII reach the file system as UTF-16, and failures
// carry Windows' own text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "loaded_library.h"
#include "testkit/host_codec.h"

namespace tavorin::testing {
namespace {

using HashFileFn = TavorinSyncBuffer(TavorinSyncBuffer, TavorinCallStatus*);

constexpr const char* kAbc = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";

class WindowsHashFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = std::filesystem::temp_directory_path() / ("tavorin-hash-" + std::to_string(stamp));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The hash, or the Failed message prefixed with "failed: ".
  std::string hash(const std::string& path) {
    TavorinCallStatus status = fresh_status();
    TavorinSyncBuffer result = hash_file_(host_buffer(path), &status);
    if (status.code == TAVORIN_STATUS_OK) return consume_text(result);
    EXPECT_EQ(status.code, TAVORIN_STATUS_ERROR);
    const auto error = testkit::decode_sync_error(consume_text(status.error_buf));
    EXPECT_EQ(error.variant, 1);
    return "failed: " + error.message;
  }

  HashFileFn* hash_file_ = shipped().fn<HashFileFn>("tavorin_sync_fn_func_hash_file");
  std::filesystem::path dir_;
};

// A name with accents, a symbol outside the Basic Multilingual Plane and CJK
// characters, given as UTF-8, names the file Windows knows by its UTF-16 name.
TEST_F(WindowsHashFileTest, NonAsciiPathsAreUtf16OnWindows) {
  const std::u8string name = u8"Grüße 𝄞 日本.flac";
  const std::filesystem::path path = dir_ / std::filesystem::path(name);
  std::ofstream(path, std::ios::binary) << "abc";
  ASSERT_TRUE(std::filesystem::exists(path));
  const std::u8string utf8 = path.u8string();
  EXPECT_EQ(hash(std::string(utf8.begin(), utf8.end())), kAbc);
}

// Failures are Failed with the system's text; paths that cannot name a file
// are refused before the system sees them.
TEST_F(WindowsHashFileTest, FailuresCarryTheSystemsText) {
  const std::string missing = hash((dir_ / "absent.flac").string());
  EXPECT_TRUE(missing.rfind("failed: ", 0) == 0 && missing.size() > 8) << missing;

  const std::string directory = hash(dir_.string());
  EXPECT_TRUE(directory.rfind("failed: ", 0) == 0 && directory.size() > 8) << directory;

  std::ofstream(dir_ / "abc", std::ios::binary) << "abc";
  EXPECT_EQ(hash((dir_ / "abc").string() + std::string(1, '\0') + "x"), "failed: a file path with a NUL byte");
  EXPECT_TRUE(hash((dir_ / "\xff\xfe").string()).rfind("failed: ", 0) == 0);
}

// Keys are 32 bytes from the system's generator, never the same twice.
TEST_F(WindowsHashFileTest, SecretKeysAreFresh) {
  auto generate = shipped().fn<TavorinSyncBuffer(TavorinCallStatus*)>("tavorin_sync_fn_func_generate_secret_key");
  std::set<Bytes> keys;
  for (int i = 0; i < 4; ++i) {
    TavorinCallStatus status = fresh_status();
    Bytes wire = consume(generate(&status));
    ASSERT_EQ(status.code, TAVORIN_STATUS_OK);
    ASSERT_EQ(wire.size(), 36u);
    keys.insert(wire);
  }
  EXPECT_EQ(keys.size(), 4u);
}

}  // namespace
}  // namespace tavorin::testing
