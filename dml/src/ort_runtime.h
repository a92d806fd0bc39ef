#pragma once
// Access to ONNX Runtime through its C function table, version 24.
#include "ort_c_api.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace tavorin::dml {

inline constexpr uint32_t kOrtApiVersion = 24;

// A failure reported by the runtime, with its message and code.
class RuntimeFailure : public std::runtime_error {
 public:
  RuntimeFailure(const std::string& message, OrtErrorCode code) : std::runtime_error(message), code_(code) {}
  OrtErrorCode code() const { return code_; }

 private:
  OrtErrorCode code_;
};

// The table for `version` from `base`, or throws RuntimeFailure saying that
// the runtime does not offer that version.
const OrtApi& find_ort_api(const OrtApiBase& base, uint32_t version);

// The linked runtime's table of version 24, looked up once per process.
// Throws RuntimeFailure when the runtime does not offer it.
const OrtApi& ort_api();

// Turns a non-null status into a RuntimeFailure (releasing the status).
void check(OrtStatus* status);

// Owning pointers for runtime objects; each releases through the table.
template <class T>
struct OrtRelease;
#define TAVORIN_ORT_RELEASE(Type)                                        \
  template <>                                                            \
  struct OrtRelease<Ort##Type> {                                         \
    void operator()(Ort##Type* p) const { ort_api().Release##Type(p); } \
  };
TAVORIN_ORT_RELEASE(Env)
TAVORIN_ORT_RELEASE(SessionOptions)
TAVORIN_ORT_RELEASE(Session)
TAVORIN_ORT_RELEASE(MemoryInfo)
TAVORIN_ORT_RELEASE(Value)
TAVORIN_ORT_RELEASE(TypeInfo)
#undef TAVORIN_ORT_RELEASE

template <class T>
using OrtPtr = std::unique_ptr<T, OrtRelease<T>>;

}  // namespace tavorin::dml
