// How a SyncNode crosses the C interface: a counted handle to a NodeObject.
// Each asynchronous call keeps its own reference until its task ends.
#pragma once

#include <memory>

#include "binding/callback_handle.h"
#include "lib/sync_node.h"

namespace tavorin::binding {

struct NodeObject {
  std::shared_ptr<sync::SyncNode> node;
};
using NodeHandle = SharedHandle<NodeObject>;

}  // namespace tavorin::binding
