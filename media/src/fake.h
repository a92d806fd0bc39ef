// A recording stand-in for the platform's media controls, for the bridge's
// unit tests. It plays the platform's part: one window's controls that
// outlive the bridge's handles to them, a log of every operation in order,
// staged and shown display data, registered button handlers, a set of files
// that exist, and failures injected per operation.
//
// The handles' operations may run on several threads at once, as on a real
// platform: each takes the platform's lock. Tests read the fields directly
// once no other thread is using the bridge.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controls.h"

namespace tavorin::media::fake {

struct Display {
  std::int32_t type = 0;
  std::optional<std::string> title, artist, album, thumbnail;
  bool operator==(const Display&) const = default;
};

struct Platform {
  // Held by every operation of a handle, and while press() looks up the handlers.
  static std::mutex& lock();

  // Operations in order, e.g. "open", "status 0", "title Song", "update".
  std::vector<std::string> log;
  int apartment_joins = 0;
  HResult join_result = kOk;

  std::int32_t status = 0;
  bool enabled = false, play = false, pause = false, stop = false, next = false, previous = false;
  Display staged, shown;

  std::map<EventToken, ButtonHandler> handlers;
  EventToken next_token = 1;

  std::set<std::u16string> files;           // paths that a file lookup finds
  std::map<std::string, HResult> failures;  // operation name -> its result from now on

  // Handles not yet destroyed; an operation on a destroyed handle aborts.
  int live_handles = 0;

  // Back to a fresh platform: no log, no handlers, no failures (live handles stay counted).
  void reset();
  // Raises a press on every registered handler; gives back their results.
  std::vector<HResult> press(std::int32_t button);
  // Raises a press whose button cannot be read (`read_error`).
  std::vector<HResult> press_unreadable(HResult read_error);
};

Platform& platform();

}  // namespace tavorin::media::fake
