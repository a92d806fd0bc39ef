// Waiting in a test for something another thread brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavorin::testkit {

// Checks `done` every 10 ms until it holds or `limit` has passed; the last
// check decides.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && !done())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

}  // namespace tavorin::testkit
