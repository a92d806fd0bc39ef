/*
 * Looks up the runtime's function table once and turns the runtime's status objects into C++
 * exceptions. check() reaches the table through ort_api(), so a failed look-up there surfaces as a
 * RuntimeFailure too.
 */
#include "ort_runtime.h"

namespace tavorin::dml {

const OrtApi& find_ort_api(const OrtApiBase& base, uint32_t version) {
  const OrtApi* api = base.GetApi(version);
  if (api == nullptr) {
    const char* installed = base.GetVersionString ? base.GetVersionString() : "unknown";
    throw RuntimeFailure("ONNX Runtime " + std::string(installed ? installed : "unknown") +
                             " does not offer API version " + std::to_string(version),
                         ORT_NOT_IMPLEMENTED);
  }
  return *api;
}

const OrtApi& ort_api() {
  // A failed look-up is not cached, so every caller sees the failure.
  static const OrtApi* api = &find_ort_api(*OrtGetApiBase(), kOrtApiVersion);
  return *api;
}

void check(OrtStatus* status) {
  if (status == nullptr) return;
  const OrtApi& api = ort_api();
  // The message belongs to the status, so it is copied into the exception before the status is
  // released.
  RuntimeFailure failure(api.GetErrorMessage(status), api.GetErrorCode(status));
  api.ReleaseStatus(status);
  throw failure;
}

}  // namespace tavorin::dml
