// The sync node's time limits, in one place. The exported library always
// uses them as they stand; a node started through the C++ interface takes
// them from SyncNode::Options, which is how the test build of the library
// (binding/testing) shortens them.
#pragma once

#include <chrono>

namespace tavorin::sync {

// One connection attempt; a device not reached by then is Unreachable.
inline constexpr std::chrono::milliseconds kConnectLimit = std::chrono::seconds(30);

// How long a requester waits for the next byte of an answer (the response
// frame, then a song's bytes) before it gives up on the device.
inline constexpr std::chrono::milliseconds kInactivityLimit = std::chrono::seconds(60);

// How long shutdown waits for the answers still being given to end.
inline constexpr std::chrono::milliseconds kShutdownLimit = std::chrono::seconds(2);

}  // namespace tavorin::sync
