#pragma once
// The execution provider a model runs on. Windows: DirectML on the adapter
// with the given DXGI enumeration index (execution_provider_dml.cpp). Linux:
// the runtime's CPU provider, which needs no setup (execution_provider_cpu.cpp).
#include "ort_c_api.h"

#include <cstdint>

namespace tavorin::dml {

// Whether sessions must run wholly on the appended provider, with no CPU
// fallback. False where the CPU provider is the only one.
bool provider_forbids_cpu_fallback();

// Appends the platform's provider for `adapter_index`; throws RuntimeFailure.
void append_execution_provider(OrtSessionOptions* options, int32_t adapter_index);

}  // namespace tavorin::dml
