#pragma once
// Adapter helpers shared by probe, serve and ballast.
#include <cstdint>
#include <memory>
#include <optional>

#include "gpu.h"

namespace tavorin::dml {

// Adapter number `index` (the signed index is taken as unsigned, so negative
// indices name no adapter), provided it answers memory queries; else nullptr.
std::unique_ptr<gpu::Adapter> adapter_by_index(int32_t index);

// The adapter's local-memory figures; nullopt for a missing adapter or a
// failed query.
std::optional<gpu::LocalMemoryInfo> query_local_memory(const gpu::Adapter* adapter);

// The figures callers report, -1 when unknown.
int64_t local_budget_or_unknown(const gpu::Adapter* adapter);
int64_t local_usage_or_unknown(const gpu::Adapter* adapter);

}  // namespace tavorin::dml
