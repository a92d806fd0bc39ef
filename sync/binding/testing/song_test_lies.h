// How a lying peer of the test build misbehaves: the argument of its start
// export (song_test_peers.cpp), and what the tests that start one pass.
#pragma once

#include <cstdint>

namespace tavorin::binding {

enum class Lie : uint8_t {
  EndsEarly = 0,
  FlipsAByte = 1,
  NoSharing = 2,
  SendsMore = 3,
  StartsElsewhere = 4,
  HashIsText = 5,
  NeverAnswers = 6,
  NotUtf8 = 7,
};

}  // namespace tavorin::binding
