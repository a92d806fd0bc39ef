// The options every SyncNode started through the C interface gets. The
// shipped library never changes them; the test build can shorten the
// connection and inactivity limits so that unreachable and silent peers do
// not cost 30 or 60 seconds a test.
#pragma once

#include <atomic>
#include <chrono>

#include "lib/sync_node.h"
#include "binding/builtin_preset.h"

namespace tavorin::binding {

// Zero means the built-in limit.
extern std::atomic<long long> exported_connect_limit_ms;
extern std::atomic<long long> exported_inactivity_limit_ms;

inline sync::SyncNode::Options exported_node_options() {
  sync::SyncNode::Options options;
  options.endpoint = builtin_preset();
  if (long long ms = exported_connect_limit_ms.load()) options.connect_limit = std::chrono::milliseconds(ms);
  if (long long ms = exported_inactivity_limit_ms.load()) options.inactivity_limit = std::chrono::milliseconds(ms);
  return options;
}

}  // namespace tavorin::binding
