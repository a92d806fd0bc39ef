// hash_file collects its 8 KiB reads into 64 KiB runs before hashing them:
// files that end just before, on and just after a read or a run boundary,
// and a file hashed from a read position, hash as their bytes in one piece.
#include "lib/hashing.h"

#include <blake3.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tavorin::sync {
namespace {

namespace fs = std::filesystem;

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// BLAKE3 of the whole input in one update, the reference for the runs.
std::string one_piece_hash(const std::string& bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<uint8_t, BLAKE3_OUT_LEN> digest;
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  std::string hex;
  for (uint8_t byte : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

class HashingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavorin-hashing-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(HashingTest, SizesAroundReadAndRunBoundaries) {
  constexpr size_t kRead = 8192, kRun = 64 * 1024;
  for (size_t size : {kRead - 1, kRead, kRead + 1, kRun - 1, kRun, kRun + 1, 2 * kRun + kRead + 1, 5 * kRun}) {
    std::string content = pattern(size);
    auto hash = hash_file(write_file("f" + std::to_string(size), content));
    ASSERT_TRUE(hash) << size << " bytes";
    EXPECT_EQ(*hash, one_piece_hash(content)) << size << " bytes";
  }
}

// An independent reference: b3sum's output for the same 196,625 bytes.
TEST_F(HashingTest, MatchesB3sumAcrossSeveralRuns) {
  auto hash = hash_file(write_file("several-runs", pattern(3 * 64 * 1024 + 17)));
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, "5f66ff8388c651bb0e1b7f60e49a03f53a060e292a9a7f000ea55ab2755a0a0a");
}

// hash_open_file starts where the file's read position is, so the runs it
// fills are out of step with the file's own 8 KiB boundaries.
TEST_F(HashingTest, OpenFileHashesFromItsReadPosition) {
  const std::string content = pattern(150'001);
  auto file = port::ReadOnlyFile::open(write_file("from-offset", content));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->seek(1'000));
  auto hash = hash_open_file(*file);
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, one_piece_hash(content.substr(1'000)));
}

}  // namespace
}  // namespace tavorin::sync
