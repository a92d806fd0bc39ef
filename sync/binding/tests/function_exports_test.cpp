// hash_file and generate_secret_key through the loaded library.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "loaded_library.h"

namespace tavorin::testing {
namespace {

using HashFileFn = TavorinSyncBuffer(TavorinSyncBuffer, TavorinCallStatus*);
using KeyFn = TavorinSyncBuffer(TavorinCallStatus*);

class FunctionExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tavorin-hash-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  HashFileFn* hash_file = shipped().fn<HashFileFn>("tavorin_sync_fn_func_hash_file");
  KeyFn* generate_secret_key = shipped().fn<KeyFn>("tavorin_sync_fn_func_generate_secret_key");
  std::filesystem::path dir_;
};

// Published BLAKE3 values, and a file longer than one 8,192-byte read.
TEST_F(FunctionExportsTest, HashesFiles) {
  std::string big(3 * 8192 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  struct Case {
    std::string content;
    const char* hash;
  } cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      // As b3sum prints it for the same 24,593 bytes.
      {big, "796afcd2f017417aa765e41cf155f5b81ee18b7241bcef98180f472d81c9aece"},
  };
  int index = 0;
  for (const auto& c : cases) {
    std::string path = write_file("f" + std::to_string(index++), c.content);
    TavorinCallStatus status = fresh_status();
    std::string hash = consume_text(hash_file(host_buffer(path), &status));
    EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
    EXPECT_EQ(hash, c.hash) << c.content.size() << " bytes";
  }
}

// What is not a regular file is refused at once: a named pipe nobody
// writes to once held the caller's thread forever, a device never ends.
// (Reads interrupted by a signal are repeated: the port layer's tests.)
TEST_F(FunctionExportsTest, WhatIsNotARegularFileIsRefusedAtOnce) {
  std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir_.string()}) {
    auto hashing = std::async(std::launch::async, [&] {
      TavorinCallStatus status = fresh_status();
      hash_file(host_buffer(path), &status);
      return status;
    });
    if (hashing.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets a stuck open go
      FAIL() << path << " was waited on";
    }
    TavorinCallStatus status = hashing.get();
    ASSERT_EQ(status.code, TAVORIN_STATUS_ERROR) << path;
    Bytes error = consume(status.error_buf);
    EXPECT_EQ(std::string(error.begin() + 8, error.end()), "not a regular file") << path;
  }
}

// A missing path is the declared error Failed with the file error's text.
TEST_F(FunctionExportsTest, MissingFileIsFailed) {
  TavorinCallStatus status = fresh_status();
  TavorinSyncBuffer result = hash_file(host_buffer((dir_ / "absent").string()), &status);
  EXPECT_EQ(result.data, nullptr);
  ASSERT_EQ(status.code, TAVORIN_STATUS_ERROR);
  std::string text = "No such file or directory";
  Bytes expected{0, 0, 0, 1, 0, 0, 0, static_cast<uint8_t>(text.size())};
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(consume(status.error_buf), expected);

  // A NUL inside the path would make the system open a shorter path.
  std::string abc = write_file("abc", "abc");
  status = fresh_status();
  hash_file(host_buffer(abc + std::string(1, '\0') + "ignored"), &status);
  ASSERT_EQ(status.code, TAVORIN_STATUS_ERROR);
  Bytes error = consume(status.error_buf);
  EXPECT_EQ(std::string(error.begin() + 8, error.end()), "a file path with a NUL byte");

  // The empty string (an empty buffer with null data) is a path like any other.
  status = fresh_status();
  hash_file({0, 0, nullptr}, &status);
  EXPECT_EQ(status.code, TAVORIN_STATUS_ERROR);
  consume(status.error_buf);
}

// An inconsistent path buffer fails to convert, naming the argument.
TEST_F(FunctionExportsTest, BadPathBufferFailsToConvert) {
  TavorinCallStatus status = fresh_status();
  hash_file({0, 5, nullptr}, &status);
  ASSERT_EQ(status.code, TAVORIN_STATUS_UNEXPECTED);
  EXPECT_EQ(consume_text(status.error_buf), "Failed to convert arg 'path':\nnull buffer data with nonzero length");
}

// Keys are a 36-byte sequence of 32 random bytes; never the same twice.
TEST_F(FunctionExportsTest, SecretKeysAreFresh) {
  std::set<Bytes> keys;
  for (int i = 0; i < 4; ++i) {
    TavorinCallStatus status = fresh_status();
    Bytes wire = consume(generate_secret_key(&status));
    EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
    ASSERT_EQ(wire.size(), 36u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0, 0, 0, 32}));
    keys.insert(Bytes(wire.begin() + 4, wire.end()));
  }
  EXPECT_EQ(keys.size(), 4u);
}

}  // namespace
}  // namespace tavorin::testing
