/*
 * Looks up one adapter and flattens its memory query into plain numbers. A missing adapter and a
 * failed query both become nullopt and then -1, so a caller may pass the null result of a failed
 * lookup straight on.
 */
#include "adapters.h"

namespace tavorin::dml {

std::unique_ptr<gpu::Adapter> adapter_by_index(int32_t index) {
  auto list = gpu::open_adapter_list();
  if (!list) return nullptr;
  auto adapter = list->adapter(static_cast<uint32_t>(index));
  if (!adapter || !adapter->answers_memory_queries()) return nullptr;
  return adapter;
}

std::optional<gpu::LocalMemoryInfo> query_local_memory(const gpu::Adapter* adapter) {
  if (adapter == nullptr) return std::nullopt;
  return adapter->query_local_memory();
}

int64_t local_budget_or_unknown(const gpu::Adapter* adapter) {
  const auto info = query_local_memory(adapter);
  return info ? info->budget : -1;
}

int64_t local_usage_or_unknown(const gpu::Adapter* adapter) {
  const auto info = query_local_memory(adapter);
  return info ? info->current_usage : -1;
}

}  // namespace tavorin::dml
