// lossy_link_node DIR: a SyncNode that answers for the files in DIR (a song's
// id is its file name, for own devices and friends' devices alike; every
// device counts as one of the account's), prints its PeerAddress JSON on one
// line and runs until it is terminated. The node the lossy-link test runs in
// its own network namespace, and the answering side of the transfer
// benchmark.
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/host_callbacks.h"
#include "lib/sync_node.h"

namespace {

namespace fs = std::filesystem;
using namespace tavorin;

class FolderProvider final : public sync::SongProvider {
 public:
  explicit FolderProvider(fs::path dir) : dir_(std::move(dir)) {}

  std::vector<sync::SongEntry> catalog() override { return {}; }
  std::vector<sync::SourceEntry> sources() override { return {}; }
  std::optional<std::string> song_file(const std::string& song_id) override {
    // Only plain names inside the folder.
    if (song_id.empty() || song_id.find('/') != std::string::npos || song_id == "." || song_id == "..") {
      return std::nullopt;
    }
    fs::path path = dir_ / song_id;
    if (!fs::is_regular_file(path)) return std::nullopt;
    return path.string();
  }
  bool is_allowed(const std::string&) override { return true; }
  std::optional<std::string> shared_song_file(const std::string&, const std::string& song_id) override {
    return song_file(song_id);
  }
  std::optional<std::string> song_details(const std::string&) override { return std::nullopt; }
  void log(const std::string& line) override { std::fprintf(stderr, "node: %s\n", line.c_str()); }

 private:
  fs::path dir_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: lossy_link_node DIR\n");
    return 2;
  }
  std::vector<std::uint8_t> key(32);
  randombytes_buf(key.data(), key.size());
  auto node = sync::SyncNode::start(key, std::make_shared<FolderProvider>(argv[1]), {});
  if (!node) {
    std::fprintf(stderr, "lossy_link_node: %s\n", node.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", (*node)->address().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
