// A host that serves one song, "s1", from a file and allows every device;
// with an empty path it serves no song. For the tests that move a song
// across relays and routers.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/host_callbacks.h"

namespace tavorin::relay::testing {

class OneFileProvider : public sync::SongProvider {
 public:
  explicit OneFileProvider(std::string path) : path_(std::move(path)) {}
  std::vector<sync::SongEntry> catalog() override { return {}; }
  std::vector<sync::SourceEntry> sources() override { return {}; }
  std::optional<std::string> song_file(const std::string& id) override {
    return id == "s1" && !path_.empty() ? std::optional(path_) : std::nullopt;
  }
  bool is_allowed(const std::string&) override { return true; }
  std::optional<std::string> shared_song_file(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::string> song_details(const std::string&) override { return std::nullopt; }
  void log(const std::string&) override {}

 private:
  std::string path_;
};

}  // namespace tavorin::relay::testing
