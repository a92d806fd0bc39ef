// hash_file collects its 8 KiB reads into 64 KiB runs before hashing them:
// files that end just before, on and just after a read or a run boundary,
// and a pipe whose reads come back short, hash as their bytes in one piece.
#include "lib/hashing.h"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// Reads from a pipe return what a writer has put in so far, so runs fill
// unevenly and a read may end in the middle of one.
TEST_F(HashingTest, ShortReadsFromAPipe) {
  std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string content = pattern(150'001);
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (size_t at = 0; at < content.size();) {
      size_t piece = std::min<size_t>(5'000, content.size() - at);
      ssize_t n = ::write(fd, content.data() + at, piece);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
      std::this_thread::yield();
    }
    ::close(fd);
  });
  auto hash = hash_file(fifo);
  writer.join();
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, one_piece_hash(content));
}

}  // namespace
}  // namespace tavorin::sync
