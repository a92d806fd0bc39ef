// The builds of the sync library that the binding tests load through the
// test kit, as the host's bindings load them: the shipped library and the
// test build with extra operations.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>

#include "tavorin_sync/tavorin_sync_async.h"
#include "testkit/futures.h"
#include "testkit/sync_library.h"

namespace async_host {

namespace testkit = tavorin::testkit;
using Library = testkit::SyncLibrary;
using testkit::Continuations;

inline const Library& production() {
  static const Library library(TAVORIN_SYNC_LIBRARY);
  return library;
}
inline const Library& test_build() {
  static const Library library(TAVORIN_SYNC_TESTING_LIBRARY);
  return library;
}

// Polls a future until POLL_READY, failing the test when a continuation does
// not come.
inline void expect_ready(const Library& library, const std::string& family, uint64_t future) {
  ASSERT_TRUE(testkit::poll_until_ready(library, family, future, std::chrono::seconds(10))) << "no continuation";
}

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace async_host
