// The handles the host holds for live engines, checked on every call.
#pragma once

#include <cstdint>
#include <memory>

#include "stretch_engine.h"

namespace tavorin::stretch {

// A handle is a slot of a process-wide table: the slot's index + 1 in its
// low 32 bits (so 0 is never a handle) and the slot's generation in its high
// 32 bits. Removing an engine advances its slot's generation, so a handle
// kept after nativeDestroy, given twice to it, or never issued names no
// engine and is refused instead of reaching freed memory. A look-up is two
// atomic loads and a compare, with no lock; adding and removing take a
// mutex. The table grows in fixed chunks that are never freed, so a look-up
// never races with a move. It protects against stale and invented handles,
// not against a host that destroys an engine while another thread of its own
// is still inside a call on it (calls on one handle are serialised by the
// host). A slot's generation wraps after 2³² reuses.
namespace engine_handles {

// Takes ownership; 0 when the table is full (about a million engines).
std::int64_t add(std::unique_ptr<StretchEngine> engine);
// The live engine this handle names, or nullptr.
StretchEngine* find(std::int64_t handle);
// Takes the engine out of the table; nullptr when the handle names none.
std::unique_ptr<StretchEngine> remove(std::int64_t handle);

}  // namespace engine_handles
}  // namespace tavorin::stretch
