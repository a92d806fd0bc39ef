// AsyncSongProvider: how a task asks the host's SongProvider, following the
// runtime's rule: blocking questions go to the blocking pool (the task awaits
// the answer without holding a worker), log is called right on the worker.
// A fault of the host call is rethrown in the awaiting task.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/host_callbacks.h"
#include "runtime/blocking.h"

namespace tavorin::sync {

class AsyncSongProvider {
 public:
  explicit AsyncSongProvider(std::shared_ptr<SongProvider> provider) : provider_(std::move(provider)) {}

  asio::awaitable<std::vector<SongEntry>> catalog() const {
    return runtime::run_blocking([p = provider_] { return p->catalog(); });
  }
  asio::awaitable<std::vector<SourceEntry>> sources() const {
    return runtime::run_blocking([p = provider_] { return p->sources(); });
  }
  asio::awaitable<std::optional<std::string>> song_file(std::string song_id) const {
    return runtime::run_blocking([p = provider_, id = std::move(song_id)] { return p->song_file(id); });
  }
  asio::awaitable<bool> is_allowed(std::string peer) const {
    return runtime::run_blocking([p = provider_, peer = std::move(peer)] { return p->is_allowed(peer); });
  }
  asio::awaitable<std::optional<std::string>> shared_song_file(std::string peer, std::string song_id) const {
    return runtime::run_blocking([p = provider_, peer = std::move(peer), id = std::move(song_id)] {
      return p->shared_song_file(peer, id);
    });
  }
  asio::awaitable<std::optional<std::string>> song_details(std::string song_id) const {
    return runtime::run_blocking([p = provider_, id = std::move(song_id)] { return p->song_details(id); });
  }
  // On the calling worker.
  void log(const std::string& line) const { provider_->log(line); }

  const std::shared_ptr<SongProvider>& get() const { return provider_; }

 private:
  std::shared_ptr<SongProvider> provider_;
};

}  // namespace tavorin::sync
