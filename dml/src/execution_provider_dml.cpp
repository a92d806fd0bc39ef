// Windows: the DirectML provider of ONNX Runtime, through the provider's own
// function table.
#include "execution_provider.h"

#include "ort_runtime.h"

namespace tavorin::dml {
namespace {

// The head of the DirectML provider's function table; only its first entry,
// appending the provider for a DXGI adapter index, is used here.
struct OrtDmlApi {
  OrtStatusPtr(ORT_API_CALL* SessionOptionsAppendExecutionProvider_DML)(OrtSessionOptions* options,
                                                                       int device_id) NO_EXCEPTION;
};

}  // namespace

bool provider_forbids_cpu_fallback() { return true; }

void append_execution_provider(OrtSessionOptions* options, int32_t adapter_index) {
  const void* table = nullptr;
  check(ort_api().GetExecutionProviderApi("DML", kOrtApiVersion, &table));
  const auto* dml = static_cast<const OrtDmlApi*>(table);
  check(dml->SessionOptionsAppendExecutionProvider_DML(options, adapter_index));
}

}  // namespace tavorin::dml
