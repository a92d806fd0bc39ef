// AsyncSongProvider: how a task asks the host's SongProvider, following the
// runtime's rule: blocking questions go to the blocking pool (the task awaits
// the answer without holding a worker), log is called right on the worker.
// A fault of the host call is rethrown in the awaiting task.
//
// Copies share one switch, fall_silent(): from then on nothing reaches the
// host any more (for a node that has shut down). Log lines are dropped and
// a blocking question fails with NodeGone before it is asked.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "lib/catalog_answer.h"
#include "lib/host_callbacks.h"
#include "lib/result.h"
#include "lib/utf8.h"
#include "runtime/blocking.h"

namespace tavorin::sync {

// A question that was not asked because the node has shut down.
class NodeGone : public std::runtime_error {
 public:
  NodeGone() : std::runtime_error("the node has shut down") {}
};

class AsyncSongProvider {
 public:
  explicit AsyncSongProvider(std::shared_ptr<SongProvider> provider) : provider_(std::move(provider)) {}

  asio::awaitable<std::vector<SongEntry>> catalog() const {
    return ask([](SongProvider& p) { return p.catalog(); });
  }
  // The catalog request's answer frame (catalog_answer.h), made on the
  // blocking pool in `memory`.
  asio::awaitable<Result<std::string>> catalog_answer(bool unsplit, std::string memory) const {
    return ask([unsplit, memory = std::move(memory)](SongProvider& p) mutable {
      return catalog_answer_frame(p, unsplit, std::move(memory));
    });
  }
  asio::awaitable<std::vector<SourceEntry>> sources() const {
    return ask([](SongProvider& p) { return p.sources(); });
  }
  asio::awaitable<std::optional<std::string>> song_file(std::string song_id) const {
    return ask([id = std::move(song_id)](SongProvider& p) { return p.song_file(id); });
  }
  asio::awaitable<bool> is_allowed(std::string peer) const {
    return ask([peer = std::move(peer)](SongProvider& p) { return p.is_allowed(peer); });
  }
  asio::awaitable<std::optional<std::string>> shared_song_file(std::string peer, std::string song_id) const {
    return ask([peer = std::move(peer), id = std::move(song_id)](SongProvider& p) {
      return p.shared_song_file(peer, id);
    });
  }
  asio::awaitable<std::optional<std::string>> song_details(std::string song_id) const {
    return ask([id = std::move(song_id)](SongProvider& p) { return p.song_details(id); });
  }
  // On the calling worker; the line as valid UTF-8 (it may quote a peer).
  void log(const std::string& line) const {
    if (!silent_->load()) provider_->log(valid_utf8(line));
  }

  // Nothing reaches the host from now on, through any copy.
  void fall_silent() const { silent_->store(true); }

  const std::shared_ptr<SongProvider>& get() const { return provider_; }

 private:
  // `question(provider)` on the blocking pool, unless the node has gone.
  template <class Question>
  asio::awaitable<std::invoke_result_t<Question&, SongProvider&>> ask(Question question) const {
    return runtime::run_blocking([p = provider_, silent = silent_, question = std::move(question)]() mutable {
      if (silent->load()) throw NodeGone();
      return question(*p);
    });
  }

  std::shared_ptr<SongProvider> provider_;
  std::shared_ptr<std::atomic<bool>> silent_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tavorin::sync
