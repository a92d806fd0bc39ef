/*
 * Writes one line per adapter, in index order, until the list returns none; without an adapter
 * list it writes an error line and returns a failing status.
 */
#include "adapters.h"
#include "commands.h"
#include "line_formats.h"

namespace tavorin::dml {

int probe(ByteSink& out) {
  auto list = gpu::open_adapter_list();
  if (!list) {
    out.write(error_line("no DXGI"));
    out.flush();
    return kExitFailed;
  }
  for (uint32_t index = 0;; ++index) {
    const auto adapter = list->adapter(index);
    if (!adapter) break;
    // -1 stands for a budget that cannot be asked for.
    const int64_t budget = adapter->answers_memory_queries() ? local_budget_or_unknown(adapter.get()) : -1;
    out.write(adapter_line(index, adapter->description(), budget, adapter->can_create_device()));
  }
  out.flush();
  return kExitOk;
}

}  // namespace tavorin::dml
