// Linux: ONNX Runtime's CPU provider is the default of every session, so
// nothing is appended, and forbidding a fallback to it would forbid running.
#include "execution_provider.h"

namespace tavorin::dml {

bool provider_forbids_cpu_fallback() { return false; }

void append_execution_provider(OrtSessionOptions*, int32_t) {}

}  // namespace tavorin::dml
